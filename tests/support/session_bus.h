// Session buses for tests that MOLTA is pointed at: a real one of the
// test's own (dbus-daemon, started here and ended with the test), which the
// test may stop with SIGSTOP as a hung desktop does; and a socket that takes
// every connection and never says a word.
//
// Plain POSIX; the daemon is started with fork and exec (child.h).
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "child.h"

namespace molta::test {

// A private session bus. `address` is empty if dbus-daemon did not start.
class SessionBus {
 public:
  SessionBus() {
    Child daemon({"dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1",
                  "--print-pid=1"});
    const std::optional<int> status = daemon.Wait(10000);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return;
    const std::string& out = daemon.Output();
    const size_t nl = out.find('\n');
    if (nl == std::string::npos) return;
    pid_ = std::atoi(out.c_str() + nl + 1);
    if (pid_ > 0) address = out.substr(0, nl);
  }
  ~SessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a stopped daemon ends only once it runs again
    ::kill(pid_, SIGTERM);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The daemon stops answering and goes on taking connections (the kernel
  // queues them), as on a desktop whose bus is wedged.
  void Stop() { ::kill(pid_, SIGSTOP); }
  void Continue() { ::kill(pid_, SIGCONT); }

  std::string address;

 private:
  pid_t pid_ = 0;
};

// A bus that never answers: a listening socket nobody reads. The kernel
// completes every connection into the listen queue, so a client connects,
// writes its greeting and then waits for an answer that never comes.
class SilentBus {
 public:
  SilentBus() {
    char dir[] = "/tmp/molta-silent-bus-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    path_ = dir_ + "/bus";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 64) != 0)
      return;
    address = "unix:path=" + path_;
  }
  ~SilentBus() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // Waits up to `timeoutMs` for a client to have connected.
  bool Knocked(int timeoutMs) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, timeoutMs) > 0;
  }

  std::string address;  // empty if the socket could not be made

 private:
  int fd_ = -1;
  std::string dir_, path_;
};

}  // namespace molta::test
