#include "watch.h"

#include <sys/stat.h>

#include <set>

namespace molta::batch {

std::optional<AdapterWatch::Key> AdapterWatch::KeyOf(const SerialDevice& d) {
  struct stat st {};
  if (::lstat(d.node.c_str(), &st) != 0) return std::nullopt;
  return Key{d.kernelName, d.rdev, st.st_ino};
}

AdapterWatch::Step AdapterWatch::Look(const std::vector<SerialDevice>& present,
                                      Clock::time_point now) {
  Step step;
  std::set<Key> here;
  for (const SerialDevice& d : present) {
    const auto k = KeyOf(d);
    if (!k) continue;
    here.insert(*k);
    auto [it, added] = known_.try_emplace(*k, Known{now});
    Known& known = it->second;
    if (known.load >= 0 || known.loaded) continue;
    if (d.linked || now - known.firstSeen >= settle_) step.start.push_back(d);
  }
  // Gone: a load still running is dropped now (it may not have noticed yet:
  // a pulled adapter is not always a hang-up).
  for (auto it = known_.begin(); it != known_.end();) {
    if (here.count(it->first)) {
      ++it;
      continue;
    }
    if (it->second.load >= 0) step.drop.push_back(it->second.load);
    it = known_.erase(it);
  }
  return step;
}

void AdapterWatch::Loading(const SerialDevice& adapter, int load) {
  // Gone since the look: the load finds no node, and nothing is kept.
  if (const auto k = KeyOf(adapter)) known_[*k].load = load;
}

void AdapterWatch::Ended(int load) {
  for (auto& [key, known] : known_) {
    if (known.load != load) continue;
    known.load = -1;
    known.loaded = true;
  }
}

}  // namespace molta::batch
