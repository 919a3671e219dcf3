// The test's end of the line: the emulator's slave opened as MOLTA opens its
// port (raw 8N1, non-blocking), with the speed set before each write.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "kolmex_emulator.h"
#include "line_speed.h"

namespace kolmex_test {

// Generous: only a broken emulator ever waits this long.
inline constexpr std::chrono::milliseconds kWait{20000};

class Line {
 public:
  explicit Line(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd_, TCSANOW, &tio);
    SetSpeed(2400);
  }
  ~Line() { Close(); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void SetSpeed(int bps) {
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0)
      throw std::system_error(errno, std::generic_category(), "tcgetattr");
    speed_t s = B9600;
#define MOLTA_LINE_SPEED_T(bits) \
  if (bps == bits) s = B##bits;
    MOLTA_LINE_SPEEDS(MOLTA_LINE_SPEED_T)
#undef MOLTA_LINE_SPEED_T
    ::cfsetospeed(&tio, s);
    ::cfsetispeed(&tio, s);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0)
      throw std::system_error(errno, std::generic_category(), "tcsetattr");
  }

  // Writes `text` at `bps`, taking in answers meanwhile, and returns once the
  // emulator has played all of it, so the next speed change cannot overtake it.
  void Send(const kolmex::Emulator& emu, std::string_view text, int bps) {
    const std::size_t target = emu.ReceivedCount() + text.size();
    SetSpeed(bps);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!text.empty()) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 100) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
      if (p.revents & POLLIN) Drain();
      if (p.revents & POLLOUT) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n > 0) text.remove_prefix(static_cast<std::size_t>(n));
      }
      if (std::chrono::steady_clock::now() > end)
        throw std::runtime_error("line would not take the text");
    }
    if (!emu.WaitForReceived(target, kWait))
      throw std::runtime_error("emulator did not read it all");
  }

  // Reads until `n` characters have come back in all (or the wait is over);
  // returns everything that came back.
  const std::string& Await(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (got_.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        if (p.revents & POLLIN)
          Drain();
        else
          break;  // hung up
      }
    }
    return got_;
  }

  const std::string& got() const {
    return got_;
  }

 private:
  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string got_;
};

// Waits until the port reports the hang-up, as MOLTA's watcher would see it.
inline bool PortHungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLHUP)) return true;
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  }
  return false;
}

}  // namespace kolmex_test
