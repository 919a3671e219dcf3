#include "tty.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "pseudo_terminal.h"

namespace molta {
namespace {

// The kernel's name for a speed: B2400 for br2400, from the one table.
speed_t SpeedOf(TBaudrate b) {
  switch (b) {
#define MOLTA_SPEED_T(bits) \
  case Baud::br##bits:      \
    return B##bits;
    MOLTA_LINE_SPEEDS(MOLTA_SPEED_T)
#undef MOLTA_SPEED_T
  }
  return B2400;
}

template <class F>
auto RetryEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

// -errno of a call that returned -1, else its result.
template <class F>
auto OrErrno(F f) -> decltype(f()) {
  const auto r = RetryEintr(f);
  return r < 0 ? -errno : r;
}

// Ports open now whose exclusive mode we set or whose settings we changed,
// with the settings they had before.
struct Held {
  int fd;
  bool exclusive;
  bool restore;
  termios settings;
};
std::mutex& HeldLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<Held>& HeldPorts() {
  static auto* held = new std::vector<Held>;
  return *held;
}
// Errors are not looked at: a port that refuses its old settings back has
// vanished, and there is nothing left to put back.
void PutBack(const Held& h) {
  if (h.restore) RetryEintr([&] { return ::tcsetattr(h.fd, TCSANOW, &h.settings); });
  if (h.exclusive) RetryEintr([&] { return ::ioctl(h.fd, TIOCNXCL); });
}
void PutBackAtExit() {
  std::lock_guard<std::mutex> lock(HeldLock());
  for (const Held& h : HeldPorts()) PutBack(h);
  HeldPorts().clear();
}
// Forgets the port and returns what it held, to put back now.
Held TakeHeld(int fd) {
  std::lock_guard<std::mutex> lock(HeldLock());
  auto& held = HeldPorts();
  const auto it = std::find_if(held.begin(), held.end(), [&](const Held& x) { return x.fd == fd; });
  if (it == held.end()) return Held{fd, false, false, {}};
  const Held h = *it;
  held.erase(it);
  return h;
}
void NoteHeld(const Held& h) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    HeldLock();
    HeldPorts();
    std::atexit(PutBackAtExit);
  });
  std::lock_guard<std::mutex> lock(HeldLock());
  HeldPorts().push_back(h);
}

// Puts the speed (and, when `full`, the whole raw 8N1 line) in force at
// once, and reads it back: tcsetattr succeeds if any part of it was taken.
// Returns 0 or the errno to report.
int SetLine(int fd, TBaudrate b, bool full) {
  termios t{};
  if (RetryEintr([&] { return ::tcgetattr(fd, &t); }) < 0) return errno;
  if (full) {
    ::cfmakeraw(&t);  // 8 bits, no parity, no translation, no echo
    t.c_cflag &= ~(CSTOPB | CRTSCTS | PARENB);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // No parity check: a character with a framing error reaches the reader
    // as received, not as a NUL, whatever another program left set.
    t.c_iflag &= ~(INPCK | IGNPAR | PARMRK);
    // Never wait inside read(): the pump says when something is there.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
  }
  const speed_t speed = SpeedOf(b);
  ::cfsetispeed(&t, speed);
  ::cfsetospeed(&t, speed);
  if (RetryEintr([&] { return ::tcsetattr(fd, TCSANOW, &t); }) < 0) return errno;

  termios back{};
  if (RetryEintr([&] { return ::tcgetattr(fd, &back); }) < 0) return errno;
  const tcflag_t kFormat = CSIZE | CSTOPB | PARENB | CRTSCTS;
  if (::cfgetospeed(&back) != speed || ::cfgetispeed(&back) != speed ||
      (back.c_cflag & kFormat) != (t.c_cflag & kFormat))
    return EINVAL;
  return 0;
}

}  // namespace

std::string Message(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  return msg;
}

void Raise(std::string_view op, const std::string& path, int err) {
  throw SerialError(Message(op, path, err), path, err);
}

Tty::Tty(Tty&& o) noexcept : fd_(std::exchange(o.fd_, -1)), held_(std::exchange(o.held_, false)) {}

Tty& Tty::operator=(Tty&& o) noexcept {
  Close();
  fd_ = std::exchange(o.fd_, -1);
  held_ = std::exchange(o.held_, false);
  return *this;
}

namespace {

// A descriptor closed when it goes out of scope.
struct PathFd {
  int fd;
  ~PathFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool SameNode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev &&
         S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode);
}

}  // namespace

Tty Tty::Open(const std::string& path, const std::string& shown, dev_t device, TBaudrate speed) {
  // First a look that opens nothing for use (no DTR, no reset): the node at
  // the end of the links, held by a path descriptor.
  const PathFd look{RetryEintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); })};
  if (look.fd < 0) Raise("open", shown, errno);
  struct stat seen {};
  if (::fstat(look.fd, &seen) != 0) Raise("fstat", shown, errno);
  if (device != 0 && (!S_ISCHR(seen.st_mode) || seen.st_rdev != device))
    throw SerialError("open " + shown + ": another device is there now", shown, ENODEV);
  // Then the open of exactly that node, whatever the links say by now.
  const std::string node = "/proc/self/fd/" + std::to_string(look.fd);
  constexpr int kFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  Tty t(RetryEintr([&] { return ::open(node.c_str(), kFlags); }));
  if (!t && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
    t = Tty(RetryEintr([&] { return ::open(path.c_str(), kFlags); }));  // no /proc mounted
  if (!t) Raise("open", shown, errno);
  const int fd = t.fd_;
  // And checked again: the node opened is the one looked at.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) Raise("fstat", shown, errno);
  if (device != 0 && !SameNode(seen, opened))
    throw SerialError("open " + shown + ": another device is there now", shown, ENODEV);
  // flock is what keeps a second opener out when it runs as root, which
  // TIOCEXCL lets through.
  if (RetryEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) < 0) Raise("flock", shown, errno);
  // A program that already holds the exclusive mode (root gets past it)
  // keeps it: only a mode we set is taken back at the close.
  int held = 0;
  if (RetryEintr([&] { return ::ioctl(fd, TIOCGEXCL, &held); }) < 0) held = 0;
  if (!held) {
    if (RetryEintr([&] { return ::ioctl(fd, TIOCEXCL); }) < 0) Raise("TIOCEXCL", shown, errno);
    t.Note(true, nullptr);
  }
  // The settings as found, put back at the close.
  termios found{};
  if (RetryEintr([&] { return ::tcgetattr(fd, &found); }) < 0) Raise("tcgetattr", shown, errno);
  t.Note(false, &found);
  if (const int err = SetLine(fd, speed, true)) Raise("tcsetattr", shown, err);
  // After tcsetattr: leaving B0 raises DTR and RTS on a real port.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (RetryEintr([&] { return ::ioctl(fd, TIOCMBIC, &lines); }) < 0 && errno != ENOTTY &&
      errno != EINVAL)  // a pseudo-terminal has no modem lines
    Raise("TIOCMBIC", shown, errno);
  return t;
}

void Tty::Note(bool exclusive, const termios* settings) {
  Held h = held_ ? TakeHeld(fd_) : Held{fd_, false, false, {}};
  h.exclusive |= exclusive;
  if (settings) {
    h.restore = true;
    h.settings = *settings;
  }
  NoteHeld(h);
  held_ = true;
}

void Tty::Close() {
  if (fd_ < 0) return;
  const int saved = errno;  // callers may still be reporting an errno
  if (held_) PutBack(TakeHeld(fd_));
  // Never retried, nor looked at: Linux has released the descriptor even
  // on EINTR, and a close has nothing left to fail.
  ::close(fd_);
  fd_ = -1;
  held_ = false;
  errno = saved;
}

bool Tty::PseudoTerminal() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && IsPseudoTerminal(st.st_rdev);
}

int Tty::SetSpeed(TBaudrate speed) const {
  return SetLine(fd_, speed, false);
}

int Tty::Waiting() const {
  int waiting = 0;
  const int r = OrErrno([&] { return ::ioctl(fd_, FIONREAD, &waiting); });
  return r < 0 ? r : waiting;
}

long Tty::Read(char* into, std::size_t n) const {
  return OrErrno([&] { return ::read(fd_, into, n); });
}

long Tty::Write(const char* data, std::size_t n) const {
  return OrErrno([&] { return ::write(fd_, data, n); });
}

bool Tty::HungUp() const {
  pollfd p{fd_, POLLIN, 0};
  return RetryEintr([&] { return ::poll(&p, 1, 0); }) > 0 &&
         (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool Tty::Writable() const {
  pollfd p{fd_, POLLOUT, 0};
  return RetryEintr([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & POLLOUT);
}

int Tty::DriverQueued() const {
  int queued = 0;
  return RetryEintr([&] { return ::ioctl(fd_, TIOCOUTQ, &queued); }) == 0 ? queued : -1;
}

int Tty::TransmitterEmpty() const {
  unsigned int lsr = 0;
  if (RetryEintr([&] { return ::ioctl(fd_, TIOCSERGETLSR, &lsr); }) != 0) return -1;
  return (lsr & TIOCSER_TEMT) ? 1 : 0;
}

}  // namespace molta
