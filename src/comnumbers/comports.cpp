#include "comports.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "adapter_memory.h"

namespace molta {
namespace fs = std::filesystem;

namespace {

// How old an adapter's "last seen" may grow before it is written again: a
// window's tooltips and molta-batch --watch look every few hundred
// milliseconds, and the order in which adapters were last seen needs no
// finer grain.
constexpr std::int64_t kSeenGrain = 60;

std::int64_t Now(const ComLookup& how) {
  return how.now > 0 ? how.now : static_cast<std::int64_t>(std::time(nullptr));
}

AdapterMemory Memory(const fs::path& root, const ComLookup& how) {
  if (how.memoryFile.empty()) return AdapterMemory(AdapterMemory::DefaultPlace(root));
  return AdapterMemory(how.memoryFile);
}

std::vector<std::string> Identities(const std::vector<RememberedAdapter>& records) {
  std::vector<std::string> out;
  for (const RememberedAdapter& r : records) out.push_back(r.identity);
  return out;
}

// Twins remembered before every twin named its socket: the first by its
// serial number alone, the second by its socket alone. Each record goes to
// the twin it stood for (the first in socket order takes the serial
// number's), so no twin's number changes. True when a record changed.
bool Adopt(std::vector<RememberedAdapter>& records, const std::vector<SerialDevice>& adapters) {
  bool changed = false;
  const auto find = [&](const std::string& identity) {
    return std::find_if(records.begin(), records.end(),
                        [&](const RememberedAdapter& r) { return r.identity == identity; });
  };
  for (const SerialDevice& a : adapters) {
    if (a.weak != kWeakTwin || find(a.identity) != records.end()) continue;
    auto old = find(a.socketIdentity);
    if (old == records.end()) old = find(a.serialIdentity);
    if (old == records.end()) continue;
    old->identity = a.identity;
    changed = true;
  }
  return changed;
}

}  // namespace

std::vector<SerialDevice> IdentifiedAdapters(const fs::path& root, std::set<std::string> twins) {
  std::vector<SerialDevice> adapters = UsbSerialAdapters(root);
  if (adapters.empty()) return adapters;
  const AdapterMemory::Result r =
      Memory(root, {}).Update([](std::vector<RememberedAdapter>&) { return false; }, false);
  twins.merge(TwinSerials(Identities(r.records)));
  Identify(adapters, twins);
  return adapters;
}

ComTable LookUpComPorts(const fs::path& root, const ComLookup& how) {
  ComTable table;
  const std::int64_t now = Now(how);
  std::vector<SerialDevice> adapters = UsbSerialAdapters(root);
  const std::set<dev_t> consoles = ConsoleDevices(root);

  // On-board ports and the console first: their numbers are never an adapter's.
  std::set<std::string> linked;  // adapters that an administrator's ttyS link names
  std::set<ComNumber> reserved;
  for (const ComNumber n : ComNumber::All()) {
    ComPort& p = table.ports[static_cast<size_t>(n.Index())];
    p.number = n;
    const std::string ttyS = "/dev/" + n.Node();
    if (const auto rdev = CharDevice(root / ttyS.substr(1)); rdev && consoles.count(*rdev)) {
      p.kind = ComPort::Kind::Console;
      p.name = ttyS;
      p.description = ttyS + ": the system console, not a port to load";
      p.why = ttyS + " is the system console, not a port to load";
      reserved.insert(p.number);
      continue;
    }
    if (auto d = OnBoardPort(n.Index(), root, adapters, &linked)) {
      p.kind = ComPort::Kind::OnBoard;
      p.path = d->path;
      p.name = d->name;
      p.description = d->description;
      reserved.insert(p.number);
    }
  }
  AdapterMemory memory = Memory(root, how);
  table.memoryFile = memory.File().string();
  // The adapters that may have a number of their own, each under its
  // identity by the one rule (machine.h), twins the memory has seen included.
  std::vector<SerialDevice> candidates;
  const auto choose = [&](const std::vector<RememberedAdapter>& records) {
    Identify(adapters, TwinSerials(Identities(records)));
    candidates.clear();
    std::set<std::string> identities;
    for (const SerialDevice& a : adapters) {
      if (linked.count(a.kernelName) || consoles.count(a.rdev)) continue;
      if (!identities.insert(a.identity).second) continue;
      candidates.push_back(a);
    }
  };
  choose({});
  const AdapterMemory::Result kept = memory.Update(
      [&](std::vector<RememberedAdapter>& records) {
        choose(records);
        bool changed = Adopt(records, candidates);
        // A number an on-board port has taken since is no adapter's any more.
        const auto before = records.size();
        std::erase_if(records,
                      [&](const RememberedAdapter& r) { return reserved.count(r.number) > 0; });
        changed |= records.size() != before;
        std::set<std::string> present;
        for (const SerialDevice& a : candidates) present.insert(a.identity);
        for (const SerialDevice& a : candidates) {
          auto r = std::find_if(records.begin(), records.end(), [&](const RememberedAdapter& m) {
            return m.identity == a.identity;
          });
          if (r != records.end()) {
            if (now - r->lastSeen >= kSeenGrain || r->label != a.Label()) {
              r->lastSeen = now;
              r->label = a.Label();
              changed = true;
            }
            continue;
          }
          // New: the lowest number that is free, else the one of the adapter
          // not seen for longest (never one plugged in now).
          std::optional<ComNumber> number;
          for (const ComNumber n : ComNumber::All()) {
            const bool used = reserved.count(n) || std::any_of(records.begin(), records.end(),
                                                               [&](const RememberedAdapter& m) {
                                                                 return m.number == n;
                                                               });
            if (!used) {
              number = n;
              break;
            }
          }
          if (!number) {
            auto oldest = records.end();
            for (auto m = records.begin(); m != records.end(); ++m) {
              if (present.count(m->identity)) continue;
              if (oldest == records.end() || m->lastSeen < oldest->lastSeen ||
                  (m->lastSeen == oldest->lastSeen && m->number > oldest->number))
                oldest = m;
            }
            if (oldest == records.end()) continue;  // every number is in use now
            number = oldest->number;
            records.erase(oldest);
          }
          records.push_back({*number, a.identity, a.Label(), now});
          changed = true;
        }
        return changed;
      },
      how.waitForLock);
  table.note = kept.note;
  table.lockBusy = kept.busy;
  table.kept = kept.kept;

  std::map<std::string, const SerialDevice*> byIdentity;
  for (const SerialDevice& a : candidates) byIdentity[a.identity] = &a;
  std::set<std::string> numbered;
  for (const RememberedAdapter& r : kept.records) {
    if (reserved.count(r.number)) continue;
    ComPort& p = table.ports[static_cast<size_t>(r.number.Index())];
    p.identity = r.identity;
    p.label = r.label;
    p.lastSeen = r.lastSeen;
    p.weak = WeakOf(r.identity);
    if (const auto it = byIdentity.find(r.identity); it != byIdentity.end()) {
      const SerialDevice& a = *it->second;
      p.kind = ComPort::Kind::Adapter;
      p.path = a.path;
      p.name = a.name;
      p.description = a.description;
      numbered.insert(r.identity);
    } else {
      p.kind = ComPort::Kind::Absent;
      p.description = r.label + ", not plugged in";
      p.why = p.description;
    }
  }
  for (ComPort& p : table.ports) {
    if (p.kind != ComPort::Kind::Free) continue;
    p.description = "no serial port";
    p.why = "no serial port at " + p.number.Name();
  }
  for (const SerialDevice& a : candidates)
    if (!numbered.count(a.identity)) table.unnumbered.push_back(a);
  return table;
}

std::array<ComPort, kComPorts> ComPorts(const fs::path& root) {
  return LookUpComPorts(root).ports;
}

std::string ForgetComNumber(ComNumber n, const fs::path& root, const ComLookup& how) {
  AdapterMemory memory = Memory(root, how);
  bool found = false;
  const AdapterMemory::Result r = memory.Update([&](std::vector<RememberedAdapter>& records) {
    const auto before = records.size();
    std::erase_if(records, [&](const RememberedAdapter& m) { return m.number == n; });
    found = records.size() != before;
    return found;
  });
  const std::string com = n.Name();
  if (!found) return r.note.empty() ? com + " is no adapter's number" : r.note;
  if (!r.saved) return r.note.empty() ? com + ": not forgotten" : r.note;
  return {};
}

}  // namespace molta
