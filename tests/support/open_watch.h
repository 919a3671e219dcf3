// Whether anything opened the device nodes a test watches: inotify's
// IN_OPEN on each. A look through a path descriptor (O_PATH) is no open.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace molta::test {

class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<std::string>& paths)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) why_ = std::string("inotify: ") + std::strerror(errno);
    for (const std::string& p : paths)
      if (fd_ >= 0 && inotify_add_watch(fd_, p.c_str(), IN_OPEN) < 0)
        why_ = "inotify on " + p + ": " + std::strerror(errno);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Why nothing can be watched ("" when all is): the machine's inotify
  // instances may all be taken.
  const std::string& Unavailable() const { return why_; }
  bool Opened() const {
    char buf[4096];
    return fd_ >= 0 && ::read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
  std::string why_;
};

}  // namespace molta::test
