// The real `molta` program as the tests start it (fork and exec, child.h),
// and what they point it at: a COM1 of its own (a mount namespace whose
// /dev/ttyS0 is the test's pseudo-terminal), a loader on that line, and a
// display that surely is nobody's.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "x11.h"

namespace molta::test {

const std::string kMolta = MOLTA_PROGRAM;
const std::string kTitle = "MOLTA - v. 1.3bp";

// The command line that starts molta; with `com1`, in a mount namespace of
// its own whose /dev/ttyS0 (COM1) is that device.
inline std::vector<std::string> MoltaCommand(const std::string& com1 = {}) {
  if (com1.empty()) return {kMolta};
  return {"unshare",
          "--mount",
          "--propagation",
          "private",
          "--",
          "sh",
          "-c",
          "mount --bind \"$0\" /dev/ttyS0 && exec \"$1\"",
          com1,
          kMolta};
}

// Why molta cannot be given a COM1 of its own on this machine, or empty
// when it can. Tried once, with what the tests do: root, a /dev/ttyS0 to
// cover, and a mount namespace (which a chroot whose root is not a mount
// point refuses, as many containers do).
inline std::string Com1Refused() {
  static const std::string why = []() -> std::string {
    if (::geteuid() != 0) return "needs root to give MOLTA a COM1 of its own (a mount namespace)";
    if (::access("/dev/ttyS0", F_OK) != 0) return "needs a /dev/ttyS0 to cover";
    Child probe({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                 "mount --bind /dev/null /dev/ttyS0"});
    const std::optional<int> status = probe.Wait(10000);
    if (!status) return "unshare did not end within 10 s";
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      return "this machine gives no mount namespace with a /dev/ttyS0 of its own: " +
             probe.Output();
    return {};
  }();
  return why;
}

// Waits up to `timeoutMs` for `text` in what `child` has written; false if
// it did not come (or the child ended without it).
inline bool WaitForOutput(Child& child, const std::string& text, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (child.Output().find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    // Returns as soon as the child ends; reads its output meanwhile.
    if (child.Wait(static_cast<int>(std::min<long long>(left, 1000)))) {
      return child.Output().find(text) != std::string::npos;
    }
  }
  return true;
}

inline bool EndedWithStatusZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A loader on a pseudo-terminal: answers the reset command's first "|" with
// "#" and then takes what comes and answers nothing, so the stream runs on
// (MOLTA keeps the line's pace on a pty: four minutes) until the line is hung
// up.
class SlowLoader {
 public:
  SlowLoader() {
    char name[64];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    // The program must not hold the line's other end.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    slavePath = name;
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowLoader() {
    if (thread_.joinable()) {
      Tell('s');
      thread_.join();
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    for (const int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  SlowLoader(const SlowLoader&) = delete;
  SlowLoader& operator=(const SlowLoader&) = delete;

  // Closes the line's master side: MOLTA's reads and writes fail.
  void HangUp() {
    Tell('h');
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return hungUp_; });
  }
  // Waits up to `timeoutMs` for `characters` of the stream (after the
  // handshake).
  bool WaitForStream(size_t characters, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return streamed_ >= characters; });
  }
  size_t Streamed() {
    std::lock_guard lock(mutex_);
    return streamed_;
  }

  std::string slavePath;

 private:
  void Tell(char what) { (void)!::write(wake_[1], &what, 1); }
  void Run() {
    std::string seen;
    bool reset = false, answered = false;
    for (;;) {
      pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
      if (::poll(p, master_ >= 0 ? 2 : 1, -1) < 0) continue;
      if (p[0].revents) {
        char what = 0;
        (void)!::read(wake_[0], &what, 1);
        if (what == 's') return;
        std::lock_guard lock(mutex_);
        ::close(master_);
        master_ = -1;
        hungUp_ = true;
        changed_.notify_all();
        continue;
      }
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      size_t stream = 0;
      for (ssize_t i = 0; i < n; ++i) {
        if (answered) {
          ++stream;
          continue;
        }
        seen += buf[i];
        if (seen.size() > 6) seen.erase(0, seen.size() - 6);
        reset |= seen == "RESET\r";
        if (reset && buf[i] == '|') {
          answered = true;
          (void)!::write(master_, "#", 1);
        }
      }
      if (stream > 0) {
        std::lock_guard lock(mutex_);
        streamed_ += stream;
        changed_.notify_all();
      }
    }
  }

  int master_ = -1, slave_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t streamed_ = 0;
  bool hungUp_ = false;
};

// A display that is surely nobody's: the first number from 200 with no
// socket file and no lock file whose names the test can take itself: the
// abstract socket and X's TCP port on the loopback (libxcb tries that too),
// kept bound and never listening. A program pointed at it is refused at
// once, and no one's server is touched.
class RefusedDisplay {
 public:
  RefusedDisplay() {
    for (int n = 200; n < 1000 && display.empty(); ++n) {
      Release();
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 ||
          ::lstat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0)
        continue;
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      std::memcpy(un.sun_path + 1, path.data(), path.size());  // abstract: a leading NUL
      const auto unLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      sockaddr_in in4{};
      in4.sin_family = AF_INET;
      in4.sin_port = htons(static_cast<uint16_t>(6000 + n));
      in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = in4.sin_port;
      in6.sin6_addr = in6addr_loopback;
      if (Take(AF_UNIX, reinterpret_cast<sockaddr*>(&un), unLen) &&
          Take(AF_INET, reinterpret_cast<sockaddr*>(&in4), sizeof in4) &&
          Take(AF_INET6, reinterpret_cast<sockaddr*>(&in6), sizeof in6, /*mayBeMissing=*/true))
        display = ":" + std::to_string(n);
    }
    if (display.empty()) Release();
  }
  ~RefusedDisplay() { Release(); }
  RefusedDisplay(const RefusedDisplay&) = delete;
  RefusedDisplay& operator=(const RefusedDisplay&) = delete;

  std::string display;  // empty if none could be held

 private:
  // Binds a socket to `sa`; false if someone holds that name. A machine
  // without the address at all (no IPv6) has no one there either.
  bool Take(int family, const sockaddr* sa, socklen_t len, bool mayBeMissing = false) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return mayBeMissing;
    if (::bind(fd, sa, len) == 0) {
      held_.push_back(fd);
      return true;
    }
    const bool missing = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
    ::close(fd);
    return mayBeMissing && missing;
  }
  void Release() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
  }

  std::vector<int> held_;
};

}  // namespace molta::test
