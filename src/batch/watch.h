// --watch: which USB serial adapters to load, and which loads to drop, from
// what the machine shows at each look.
//
// How it works. An adapter is known by the kernel's device: its tty name,
// the device number and the /dev node itself (a replugged adapter gets a
// node of its own, even under the same name), not by whichever name udev
// has published so far. The kernel makes the node some tens to hundreds of
// milliseconds before udev adds the socket's by-path link and sets the
// node's group; a new adapter is loaded once udev has settled on it (its
// link is there), or when `settle` has passed without one (a machine
// without udev). It is loaded once while it stays plugged in; one that goes
// while it is loaded is dropped. Used from the main thread; no Qt.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "machine.h"

namespace molta::batch {

class AdapterWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AdapterWatch(Clock::duration settle) : settle_(settle) {}

  struct Step {
    std::vector<SerialDevice> start;  // load these now (then Loading())
    std::vector<int> drop;            // these loads' adapters have gone
  };
  Step Look(const std::vector<SerialDevice>& present, Clock::time_point now);
  // The adapter of `start` is being loaded by `load` (an id of the caller's).
  void Loading(const SerialDevice& adapter, int load);
  // That load is over: its adapter, while it stays, is not loaded again.
  void Ended(int load);

 private:
  struct Key {
    std::string name;  // "ttyUSB0"
    dev_t rdev = 0;
    ino_t node = 0;  // the /dev node's own inode (not followed)
    auto operator<=>(const Key&) const = default;
  };
  // Empty when the node has gone since the look listed it (the adapter is
  // being pulled): it is not there, not a new adapter.
  static std::optional<Key> KeyOf(const SerialDevice& d);
  struct Known {
    Clock::time_point firstSeen;
    int load = -1;  // the load running, or -1
    bool loaded = false;
  };
  Clock::duration settle_;
  std::map<Key, Known> known_;
};

}  // namespace molta::batch
