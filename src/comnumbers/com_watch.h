// COM1..COM8 kept up to date on a thread of its own, for a window whose
// thread must never look itself: a look reads /dev and sysfs and may wait
// on the memory's lock, which another program (another user's window, a
// script holding it) may keep.
//
// How it works. The thread looks at once, then whenever the machine's
// serial devices may have changed: a tty node or udev's /dev/serial links
// came or went, or the memory's file was replaced (another program gave or
// freed a number), told by inotify and settled for 100 ms; and a second
// later again when another program held the memory's lock, so what could
// not be kept is kept then. Where inotify cannot watch, it looks every 2 s.
// Each table goes to `seen`, on the watch's thread. An idle machine costs
// nothing: the thread sleeps in poll().
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "comports.h"

namespace molta {

class ComWatch {
 public:
  using Seen = std::function<void(const ComTable&)>;
  // Looks under `root` as `how` says (waitForLock is taken as given: a
  // watch for a window need not wait, and looks again when the lock frees).
  ComWatch(std::filesystem::path root, ComLookup how, Seen seen);
  // Ends the thread: once it returns, `seen` is called no more.
  ~ComWatch();
  ComWatch(const ComWatch&) = delete;
  ComWatch& operator=(const ComWatch&) = delete;

  // Asks for a look now (from any thread).
  void LookNow();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace molta
