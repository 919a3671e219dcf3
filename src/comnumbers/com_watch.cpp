#include "com_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>
#include <thread>

#include "adapter_memory.h"

namespace molta {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kLockAgain = std::chrono::seconds(1);
constexpr auto kWithoutInotify = std::chrono::seconds(2);
// Without its stop descriptor (none could be made), how often the thread
// looks whether it is to end.
constexpr int kWithoutStopMs = 100;

void Ring(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

bool Drain(int fd) {
  std::uint64_t count = 0;
  return ::read(fd, &count, sizeof count) > 0;
}

}  // namespace

struct ComWatch::Impl {
  fs::path root;
  ComLookup how;
  Seen seen;
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::atomic<bool> ending{false};
  // Watch descriptors of the folders that matter, and what each holds.
  int devWatch = -1, serialWatch = -1, memoryWatch = -1;
  std::thread thread;

  ~Impl() {
    for (const int fd : {stop, kick, notify})
      if (fd >= 0) ::close(fd);
  }

  fs::path MemoryFolder() const {
    const fs::path file =
        how.memoryFile.empty() ? AdapterMemory::DefaultPlace(root).file : how.memoryFile;
    return file.parent_path();
  }

  // Folders made since the last look (udev's links, the user's state
  // folder) are watched from then on; adding a watch twice changes nothing.
  void Watch() {
    if (notify < 0) return;
    constexpr uint32_t kComeGo = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    devWatch = ::inotify_add_watch(notify, (root / "dev").c_str(), kComeGo | IN_ONLYDIR);
    ::inotify_add_watch(notify, (root / "dev/serial").c_str(), kComeGo | IN_ONLYDIR);
    serialWatch =
        ::inotify_add_watch(notify, (root / "dev/serial/by-path").c_str(), kComeGo | IN_ONLYDIR);
    const fs::path memory = MemoryFolder();
    if (!memory.empty())
      memoryWatch =
          ::inotify_add_watch(notify, memory.c_str(), kComeGo | IN_CLOSE_WRITE | IN_ONLYDIR);
  }

  // Whether what inotify says may change the table: a tty node in /dev,
  // anything under /dev/serial, the memory's file (not a writer's
  // temporary file, whose name starts with a dot).
  bool Matters() {
    alignas(inotify_event) char buf[8192];
    bool matters = false;
    for (;;) {
      const ssize_t n = ::read(notify, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
        if (e->mask & IN_Q_OVERFLOW)
          matters = true;
        else if (e->wd == devWatch)
          matters |= name.starts_with("tty") || name == "serial";
        else if (e->wd == memoryWatch)
          matters |= name.starts_with("com-numbers");
        else
          matters = true;  // /dev/serial and its by-path links
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return matters;
  }

  void Run() {
    constexpr Clock::time_point kNone = Clock::time_point::max();
    Clock::time_point due = Clock::now();  // the next look; kNone while none is due
    for (;;) {
      Watch();
      if (notify < 0 && due == kNone) due = Clock::now() + kWithoutInotify;
      int timeout = -1;
      if (due != kNone) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
      }
      if (stop < 0 && (timeout < 0 || timeout > kWithoutStopMs)) timeout = kWithoutStopMs;
      pollfd fds[] = {{stop, POLLIN, 0}, {kick, POLLIN, 0}, {notify, POLLIN, 0}};
      const int ready = ::poll(fds, notify < 0 ? 2 : 3, timeout);
      if (ending.load() || (ready < 0 && errno != EINTR)) return;
      if (fds[0].revents) return;
      if (fds[1].revents && Drain(kick)) due = Clock::now();
      if (notify >= 0 && fds[2].revents && Matters()) due = std::min(due, Clock::now() + kSettle);
      if (Clock::now() < due) continue;
      const ComTable table = LookUpComPorts(root, how);
      due = table.lockBusy ? Clock::now() + kLockAgain : kNone;
      if (seen) seen(table);
    }
  }
};

ComWatch::ComWatch(fs::path root, ComLookup how, Seen seen) : d_(std::make_unique<Impl>()) {
  d_->root = std::move(root);
  d_->how = std::move(how);
  d_->seen = std::move(seen);
  d_->thread = std::thread([d = d_.get()] { d->Run(); });
}

ComWatch::~ComWatch() {
  d_->ending.store(true);
  if (d_->stop >= 0) Ring(d_->stop);
  if (d_->thread.joinable()) d_->thread.join();
}

void ComWatch::LookNow() {
  Ring(d_->kick);
}

}  // namespace molta
