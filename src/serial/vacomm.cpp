#include "vacomm.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "comports.h"

namespace molta {

int BaudrateBits(TBaudrate b) {
  switch (b) {
    case br1200: return 1200;
    case br2400: return 2400;
    case br4800: return 4800;
    case br9600: return 9600;
  }
  return 2400;
}

namespace {

speed_t SpeedOf(TBaudrate b) {
  switch (b) {
    case br1200: return B1200;
    case br2400: return B2400;
    case br4800: return B4800;
    case br9600: return B9600;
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

std::string Message(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  return msg;
}

[[noreturn]] void Raise(std::string_view op, const std::string& path, int err) {
  throw SerialError(Message(op, path, err), path, err);
}

using Clock = std::chrono::steady_clock;

// One character's time on the wire: 10 bits (start, 8 data, stop).
Clock::duration CharTime(TBaudrate b) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(10'000'000) /
                                                     BaudrateBits(b));
}

// Descriptors whose exclusive mode we set and have not yet taken back. On
// a pseudo-terminal the mode outlives the process, so an exit that skips the
// destructors (exit() from a toolkit that lost its display, a return from
// main with the window still alive) must still take it back.
std::mutex exclusiveLock;
std::vector<int>& ExclusiveFds() {
  static std::vector<int> fds;
  return fds;
}
void ReleaseExclusiveAtExit() {
  std::lock_guard<std::mutex> lock(exclusiveLock);
  for (const int fd : ExclusiveFds()) ::ioctl(fd, TIOCNXCL);
  ExclusiveFds().clear();
}
void NoteExclusive(int fd, bool held) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(ReleaseExclusiveAtExit); });
  std::lock_guard<std::mutex> lock(exclusiveLock);
  auto& fds = ExclusiveFds();
  if (held) fds.push_back(fd);
  else fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

// A port whose driver keeps no pace of its own: a pseudo-terminal slave
// (Unix98 majors 136..143, the old BSD ones 3), told by the device itself.
bool KeepsNoPace(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

// Errors after which the device is not coming back (hang-up, adapter gone).
bool DeviceGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE ||
         err == EBADF;
}

// Owns the port's descriptor. Taking the exclusive mode back before the
// close matters on a pseudo-terminal: the flag lives as long as the pair,
// and would keep refusing everyone but root after we are gone.
class PortFd {
 public:
  PortFd() = default;
  explicit PortFd(int fd) : fd_(fd) {}
  PortFd(const PortFd&) = delete;
  PortFd& operator=(const PortFd&) = delete;
  PortFd& operator=(PortFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    exclusive_ = std::exchange(o.exclusive_, false);
    return *this;
  }
  ~PortFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void set_exclusive() {
    exclusive_ = true;
    NoteExclusive(fd_, true);
  }

  void reset() {
    if (fd_ < 0) return;
    const int saved = errno;  // callers may still be reporting an errno
    if (exclusive_) {
      NoteExclusive(fd_, false);
      RetryEintr([&] { return ::ioctl(fd_, TIOCNXCL); });
    }
    // Never retried: Linux has released the descriptor even on EINTR.
    ::close(fd_);
    fd_ = -1;
    exclusive_ = false;
    errno = saved;
  }

 private:
  int fd_ = -1;
  bool exclusive_ = false;
};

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
    // Never wait inside read(): the notifier says when something is there.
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

struct TVaComm::Impl {
  explicit Impl(TVaComm* owner) : self(owner) {
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier,
                     [this] { PumpFromLoop(true); });
    QObject::connect(&timer, &QTimer::timeout, &timer,
                     [this] { PumpFromLoop(false); });
  }

  void PumpFromLoop(bool woken);
  void Pump(bool woken);
  void Batch(bool woken);
  void Vanish(int err);
  bool Write(const char* data, std::size_t len);
  [[noreturn]] void Fail(std::string_view op, int err);
  [[noreturn]] void RaiseFailed(std::string_view op);

  void OpenPath(const std::string& openAt, const std::string& shown);
  void NoteWritten(std::size_t n);
  Clock::time_point TxFreeAt() const;

  TVaComm* const self;
  std::string deviceName = kDefaultDeviceName;
  std::string root = "/";
  int portNum = 1;
  TBaudrate baudrate = br2400;
  bool keepPace = true;

  PortFd fd;
  std::string path;         // the device that is open, as the operator knows it
  std::string openedAt;     // what the last successful open opened (a socket's link)
  bool paced = false;       // this port's pace is kept here
  // A pty with the pace not kept is taken as a line of no time at all (the
  // demo and tests): no wire time is counted on it either, or a stream that
  // ran ahead of the device would hold the next hunt for minutes.
  bool wireless = false;
  // The line as written so far: when the last character written will have
  // left the wire, and the time of that character on it.
  Clock::time_point wireEnd{};
  Clock::duration lastCharTime{};
  unsigned generation = 0;  // moves on at every Close: a batch stops there
  int failure = 0;          // errno that ended the watching; 0 while healthy
  std::string failureText;  // what every operation raises once it has failed
  bool txOwed = false;      // a write was made since the last OnTxEmpty
  bool pumping = false;
  bool pumpAgain = false;     // a pump was asked for while one ran
  bool notifierHeld = false;  // disabled while a handler runs a nested loop

  // Declared last: destroyed first, so no signal reaches a half-gone Impl.
  QTimer timer;
  QSocketNotifier notifier{QSocketNotifier::Read};
};

// Qt's event loop must never see an exception: drop it here. The batch was
// cut short, so make sure a transmit-empty still owed is looked for again.
void TVaComm::Impl::PumpFromLoop(bool woken) {
  try {
    Pump(woken);
  } catch (...) {
    if (fd && txOwed && !timer.isActive()) timer.start(0);
  }
}

void TVaComm::Impl::Pump(bool woken) {
  if (!fd) return;
  if (pumping) {
    // A handler of the running batch sits in a nested event loop (a modal
    // dialog). Batches wait until it returns; hold the notifier meanwhile
    // so a waiting character does not spin that loop.
    pumpAgain = true;
    if (notifier.isEnabled()) {
      notifier.setEnabled(false);
      notifierHeld = true;
    }
    return;
  }
  pumping = true;
  struct EndOfBatch {
    Impl* d;
    ~EndOfBatch() {
      d->pumping = false;
      // Close() clears both flags, so what is left belongs to the port open
      // now, even if a handler closed and reopened it.
      if (d->notifierHeld) {
        d->notifierHeld = false;
        if (d->fd && !d->failure) d->notifier.setEnabled(true);
      }
      if (d->pumpAgain) {
        d->pumpAgain = false;
        if (d->fd) d->timer.start(0);
      }
    }
  } end{this};
  Batch(woken);
}

// One batch: received characters first, then transmit-empty, each at most
// once; stops as soon as a handler closes the port.
//
// Every batch looks for received characters, the timer's too: what came
// in while a handler paused (the loader's last acks during the pause after
// the stream) must be handled before the transmit-empty that follows it,
// whichever of the two the event loop happens to dispatch first.
void TVaComm::Impl::Batch(bool woken) {
  const unsigned gen = generation;
  if (!failure) {
    int waiting = 0;
    if (RetryEintr([&] { return ::ioctl(fd.get(), FIONREAD, &waiting); }) < 0) {
      Vanish(errno);
    } else if (waiting > 0) {
      if (self->OnRxChar) {
        self->OnRxChar(waiting);
        if (gen != generation) return;
      }
    } else if (woken) {
      // Woken with nothing to read: a hang-up, which a read would not show
      // (it returns 0 both for "no data" and for a hung-up line).
      pollfd p{fd.get(), POLLIN, 0};
      if (RetryEintr([&] { return ::poll(&p, 1, 0); }) > 0 &&
          (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        Vanish(EIO);
    }
  }
  if (!txOwed) return;
  if (!failure) {
    int queued = 0;
    if (RetryEintr([&] { return ::ioctl(fd.get(), TIOCOUTQ, &queued); }) < 0) {
      Vanish(errno);
    } else if (queued > 0) {
      // Look again when the queue should be on the wire: 10 bits a
      // character at the speed in force now.
      const std::int64_t bits = BaudrateBits(baudrate);
      const std::int64_t ms = (std::int64_t{queued} * 10 * 1000 + bits - 1) / bits;
      timer.start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, 60'000)));
      return;
    } else if (paced) {
      // The transmitter takes the next character once the last one has
      // started on the wire.
      const auto left = TxFreeAt() - Clock::now();
      if (left > Clock::duration::zero()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timer.start(static_cast<int>(std::clamp<std::int64_t>(ms, 1, 60'000)));
        return;
      }
    }
  }
  // Empty, or gone with the device: either way the wait for it is over.
  txOwed = false;
  if (self->OnTxEmpty) self->OnTxEmpty();
}

// The device is gone: stop watching for good (no spin on a hung-up
// descriptor), and hand over a transmit-empty still owed, so that the
// engine's next write raises the error and the operator sees it.
void TVaComm::Impl::Vanish(int err) {
  if (failure) return;
  failure = err ? err : EIO;
  if (failureText.empty()) failureText = Message("read", path, failure);
  notifier.setEnabled(false);
  notifierHeld = false;
  timer.stop();
  if (txOwed && !pumping) timer.start(0);
}

void TVaComm::Impl::Fail(std::string_view op, int err) {
  if (!DeviceGone(err)) Raise(op, path, err);
  if (!failure) failureText = Message(op, path, err);
  Vanish(err);
  RaiseFailed(op);
}

// Once the device has failed, every operation raises the error that first
// named the failure: one fault, one message, however many handlers meet it.
void TVaComm::Impl::RaiseFailed(std::string_view op) {
  if (failureText.empty()) failureText = Message(op, path, failure);
  throw SerialError(failureText, path, failure);
}

Clock::time_point TVaComm::Impl::TxFreeAt() const { return wireEnd - lastCharTime; }

// Characters handed to the line: each takes its time on the wire after the
// one before it, at the speed in force now.
void TVaComm::Impl::NoteWritten(std::size_t n) {
  const Clock::duration ct = CharTime(baudrate);
  wireEnd = std::max(wireEnd, Clock::now()) + ct * static_cast<Clock::rep>(n);
  lastCharTime = ct;
}

bool TVaComm::Impl::Write(const char* data, std::size_t len) {
  if (!fd) return false;
  if (failure) RaiseFailed("write");
  // Attempted, so owed: a write that times out must not stop the stream.
  txOwed = true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n =
        RetryEintr([&] { return ::write(fd.get(), data + done, len - done); });
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      NoteWritten(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN) Fail("write", errno);
    if (n == 0) Fail("write", EIO);
    // Kernel buffer full: wait for room, 1000 ms in all for this call.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      Fail("poll", errno);
  }
  // Check the output soon, but from the event loop, not from here: the
  // engine may write again or sleep before it returns.
  timer.start(0);
  return done == len;
}

TVaComm::TVaComm() : d_(std::make_unique<Impl>(this)) {}

TVaComm::~TVaComm() { Close(); }

void TVaComm::SetDeviceName(std::string tmpl) { d_->deviceName = std::move(tmpl); }

const std::string& TVaComm::DeviceName() const { return d_->deviceName; }

void TVaComm::SetRoot(std::string root) { d_->root = std::move(root); }

void TVaComm::SetKeepPace(bool on) { d_->keepPace = on; }

bool TVaComm::PaceKept() const { return d_->fd && d_->paced; }

std::string TVaComm::DevicePath() const {
  if (d_->deviceName == kDefaultDeviceName) return ComPorts(d_->root)[d_->portNum - 1].path;
  std::string p = d_->deviceName;
  if (const auto at = p.find("%d"); at != std::string::npos)
    p.replace(at, 2, std::to_string(d_->portNum - 1));
  return p;
}

void TVaComm::SetPortNum(int n) {
  if (d_->fd) throw SerialError("PortNum " + d_->path + ": port is open");
  if (n < 1 || n > 8)
    throw SerialError("PortNum " + std::to_string(n) + ": not in 1..8");
  d_->portNum = n;
}

int TVaComm::PortNum() const { return d_->portNum; }

void TVaComm::Open() {
  Impl& d = *d_;
  if (d.fd) throw SerialError("open " + d.path + ": port is already open", d.path, EBUSY);
  if (d.deviceName == kDefaultDeviceName) {
    const ComPort port = ComPorts(d.root)[d.portNum - 1];
    const std::string com = "COM" + std::to_string(d.portNum);
    if (port.path.empty())
      throw SerialError("open " + com + ": " + port.why, com, ENODEV);
    d.OpenPath(port.path, port.name);
  } else {
    const std::string p = DevicePath();
    d.OpenPath(p, p);
  }
}

void TVaComm::Reopen() {
  Impl& d = *d_;
  if (d.fd) throw SerialError("open " + d.path + ": port is already open", d.path, EBUSY);
  if (d.openedAt.empty()) throw SerialError("open: no port was opened before", {}, ENODEV);
  d.OpenPath(d.openedAt, d.path);
}

bool TVaComm::Lost() const { return d_->fd && d_->failure != 0; }

std::string TVaComm::LostError() const { return Lost() ? d_->failureText : std::string(); }

const std::string& TVaComm::OpenedName() const { return d_->path; }

void TVaComm::Impl::OpenPath(const std::string& openAt, const std::string& p) {
  Impl& d = *this;
  PortFd f(RetryEintr(
      [&] { return ::open(openAt.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  if (!f) Raise("open", p, errno);
  // flock is what keeps a second opener out when it runs as root, which
  // TIOCEXCL lets through.
  if (RetryEintr([&] { return ::flock(f.get(), LOCK_EX | LOCK_NB); }) < 0)
    Raise("flock", p, errno);
  // A program that already holds the exclusive mode (root gets past it)
  // keeps it: only a mode we set is taken back at the close.
  int held = 0;
  if (RetryEintr([&] { return ::ioctl(f.get(), TIOCGEXCL, &held); }) < 0) held = 0;
  if (!held) {
    if (RetryEintr([&] { return ::ioctl(f.get(), TIOCEXCL); }) < 0)
      Raise("TIOCEXCL", p, errno);
    f.set_exclusive();
  }
  if (const int err = SetLine(f.get(), d.baudrate, true)) Raise("tcsetattr", p, err);
  // After tcsetattr: leaving B0 raises DTR and RTS on a real port.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (RetryEintr([&] { return ::ioctl(f.get(), TIOCMBIC, &lines); }) < 0 &&
      errno != ENOTTY && errno != EINVAL)  // a pseudo-terminal has no modem lines
    Raise("TIOCMBIC", p, errno);

  d.paced = d.keepPace && KeepsNoPace(f.get());
  d.wireless = !d.keepPace && KeepsNoPace(f.get());
  d.fd = std::move(f);
  d.path = p;
  d.openedAt = openAt;
  d.wireEnd = Clock::time_point{};
  d.lastCharTime = Clock::duration::zero();
  d.failure = 0;
  d.failureText.clear();
  d.txOwed = false;
  d.pumpAgain = false;
  d.notifierHeld = false;
  d.notifier.setSocket(d.fd.get());
  d.notifier.setEnabled(true);
}

void TVaComm::Close() {
  Impl& d = *d_;
  if (!d.fd) return;
  ++d.generation;
  d.notifier.setEnabled(false);
  d.timer.stop();
  d.fd.reset();
  d.failure = 0;
  d.failureText.clear();
  d.txOwed = false;
  d.pumpAgain = false;
  d.notifierHeld = false;
}

bool TVaComm::Active() const { return static_cast<bool>(d_->fd); }

void TVaComm::SetBaudrate(TBaudrate b) {
  Impl& d = *d_;
  if (b == d.baudrate) return;
  if (d.fd) {
    if (d.failure) d.RaiseFailed("tcsetattr");
    if (const int err = SetLine(d.fd.get(), b, false)) d.Fail("tcsetattr", err);
  }
  d.baudrate = b;
}

TBaudrate TVaComm::Baudrate() const { return d_->baudrate; }

bool TVaComm::PutChar(char c) { return d_->Write(&c, 1); }

bool TVaComm::PutString(std::string_view s) {
  if (s.empty()) return Active();
  return d_->Write(s.data(), s.size());
}

int TVaComm::OutputPending() const {
  const Impl& d = *d_;
  if (!d.fd || d.failure) return 0;  // a vanished device's queue is gone
  int queued = 0;
  if (RetryEintr([&] { return ::ioctl(d.fd.get(), TIOCOUTQ, &queued); }) < 0) queued = 0;
  // Still within their time on the wire, whatever the driver says.
  const auto left = d.wireEnd - Clock::now();
  if (!d.wireless && left > Clock::duration::zero() &&
      d.lastCharTime > Clock::duration::zero()) {
    const auto chars = (left + d.lastCharTime - Clock::duration(1)) / d.lastCharTime;
    queued = std::max(queued, static_cast<int>(chars));
  }
  if (queued > 0) return queued;
  // The transmitter itself, where the driver reports it (not a pty, nor
  // most USB adapters).
  unsigned int lsr = 0;
  if (RetryEintr([&] { return ::ioctl(d.fd.get(), TIOCSERGETLSR, &lsr); }) == 0 &&
      !(lsr & TIOCSER_TEMT))
    return 1;
  return 0;
}

std::string TVaComm::ReadAll() {
  Impl& d = *d_;
  std::string out;
  if (!d.fd) return out;
  if (d.failure) d.RaiseFailed("read");
  char buf[4096];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::read(d.fd.get(), buf, sizeof buf); });
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // With VMIN = VTIME = 0 an empty line reads 0, not EAGAIN.
    if (n == 0 || errno == EAGAIN) break;
    d.Fail("read", errno);
  }
  return out;
}

}  // namespace molta
