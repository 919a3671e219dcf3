// A terminal's line settings as another program may have left them, to see
// MOLTA put them back when it closes the port.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace molta::test {

// The settings of the tty at `path` now (zeroes if it cannot be read).
inline termios SettingsOf(const std::string& path) {
  termios t{};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::tcgetattr(fd, &t);
    ::close(fd);
  }
  return t;
}

// Puts a cooked line at 38400 bit/s on the tty at `path`, as a terminal
// program leaves it, and returns what the driver kept of it.
inline termios CookedLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  termios t{};
  ::tcgetattr(fd, &t);
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_iflag |= ICRNL | IXON;
  t.c_oflag |= OPOST | ONLCR;
  ::cfsetispeed(&t, B38400);
  ::cfsetospeed(&t, B38400);
  ::tcsetattr(fd, TCSANOW, &t);
  ::close(fd);
  return SettingsOf(path);
}

inline bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && ::cfgetospeed(&a) == ::cfgetospeed(&b) &&
         std::string(reinterpret_cast<const char*>(a.c_cc), NCCS) ==
             std::string(reinterpret_cast<const char*>(b.c_cc), NCCS);
}

// What a program that ended left holding the tty at `path`: "" when anyone
// may open and lock it now, else what stands in the way.
inline std::string WhatHoldsThePort(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "it cannot be opened";
  int exclusive = 1;
  std::string held;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive != 0)
    held = "exclusive mode";
  else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    held = "a lock";
  ::close(fd);
  return held;
}

}  // namespace molta::test
