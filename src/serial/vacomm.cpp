#include "vacomm.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "wire.h"

namespace molta {

int BaudrateBits(TBaudrate b) {
  switch (b) {
    case br1200:
      return 1200;
    case br2400:
      return 2400;
    case br4800:
      return 4800;
    case br9600:
      return 9600;
  }
  return 2400;
}

namespace {

speed_t SpeedOf(TBaudrate b) {
  switch (b) {
    case br1200:
      return B1200;
    case br2400:
      return B2400;
    case br4800:
      return B4800;
    case br9600:
      return B9600;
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

// The model's time: nanoseconds of the monotonic clock, which timerfd and
// clock_nanosleep share with std::chrono::steady_clock on Linux.
Wire::Ns Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// While an output check comes this soon, received characters wait for it.
constexpr Wire::Ns kRxDeferNs = 100'000'000;
// Characters handed over back to back within this of a look for received
// characters follow that look: a quarter of a character's time at 9600
// bit/s, where a FIFO would not tell the order either.
constexpr Wire::Ns kLookAgainNs = 250'000;

timespec At(Wire::Ns t) {
  t = std::max<Wire::Ns>(t, 1);  // 0 would disarm a timer
  return {static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
}

// A blocking sleep of the calling thread until `t`, as a write to a full
// kernel buffer blocks.
void SleepUntil(Wire::Ns t) {
  const timespec until = At(t);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Ports open now whose exclusive mode we set or whose settings we changed,
// with the settings they had before. On a pseudo-terminal the exclusive
// mode outlives the process, so an exit that skips the destructors (exit()
// from a toolkit that lost its display, a return from main with the window
// still alive) must still take it back, and put the settings back too. The
// registry is never destroyed: the handler that walks it runs at exit, when
// the C++ runtime may already have destroyed statics made after it.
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
void PutBack(const Held& h) {
  if (h.restore) RetryEintr([&] { return ::tcsetattr(h.fd, TCSANOW, &h.settings); });
  if (h.exclusive) RetryEintr([&] { return ::ioctl(h.fd, TIOCNXCL); });
}
void PutBackAtExit() {
  std::lock_guard<std::mutex> lock(HeldLock());
  for (const Held& h : HeldPorts()) PutBack(h);
  HeldPorts().clear();
}
void NoteHeld(const Held& h) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    HeldLock();
    HeldPorts();
    std::atexit(PutBackAtExit);
  });
  std::lock_guard<std::mutex> lock(HeldLock());
  auto& held = HeldPorts();
  const auto it =
      std::find_if(held.begin(), held.end(), [&](const Held& x) { return x.fd == h.fd; });
  if (it != held.end())
    *it = h;
  else
    held.push_back(h);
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
  return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE || err == EBADF;
}

// Owns the port's descriptor. At the close it puts the port back as it was
// found: the line settings read at the open (as terminal programs do), and
// the exclusive mode taken back, which matters on a pseudo-terminal: the
// flag lives as long as the pair, and would keep refusing everyone but root
// after we are gone. A vanished device refuses both, harmlessly.
class PortFd {
 public:
  PortFd() = default;
  explicit PortFd(int fd) : fd_(fd) {}
  PortFd(const PortFd&) = delete;
  PortFd& operator=(const PortFd&) = delete;
  PortFd& operator=(PortFd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    held_ = std::exchange(o.held_, false);
    return *this;
  }
  ~PortFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The settings to put back at the close.
  void keep_settings(const termios& t) { note(false, &t); }
  void set_exclusive() { note(true, nullptr); }

  void reset() {
    if (fd_ < 0) return;
    const int saved = errno;  // callers may still be reporting an errno
    if (held_) PutBack(TakeHeld(fd_));
    // Never retried: Linux has released the descriptor even on EINTR.
    ::close(fd_);
    fd_ = -1;
    held_ = false;
    errno = saved;
  }

 private:
  void note(bool exclusive, const termios* t) {
    Held h = held_ ? TakeHeld(fd_) : Held{fd_, false, false, {}};
    h.exclusive |= exclusive;
    if (t) {
      h.restore = true;
      h.settings = *t;
    }
    NoteHeld(h);
    held_ = true;
  }

  int fd_ = -1;
  bool held_ = false;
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
  explicit Impl(TVaComm* owner)
      : self(owner), timerFd{::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)} {
    if (timerFd.fd < 0) throw SerialError(Message("timerfd_create", "", errno), {}, errno);
    QObject::connect(&notifier, &QSocketNotifier::activated, &notifier,
                     [this] { PumpFromLoop(true); });
    QObject::connect(&timer, &QSocketNotifier::activated, &timer, [this] {
      std::uint64_t expired = 0;
      [[maybe_unused]] const ssize_t n = ::read(timerFd.fd, &expired, sizeof expired);
      PumpFromLoop(false);
    });
  }

  void PumpFromLoop(bool woken);
  void Pump(bool woken);
  void Deliver(bool woken);
  void Vanish(int err);
  bool Write(const char* data, std::size_t len);
  [[noreturn]] void Fail(std::string_view op, int err);
  [[noreturn]] void RaiseFailed(std::string_view op);
  Wire::Report DriverQueue() const;
  int Pending();

  // The output is looked at again at `t` (now: from the event loop as soon
  // as it runs), or not at all.
  void ArmAt(Wire::Ns t);
  void ArmSoon() { ArmAt(Now()); }
  void Disarm();
  // The received characters' notifier on, unless it is held or deferred.
  void WatchRx() { notifier.setEnabled(fd && !failure && !notifierHeld && !rxDeferred); }

  TVaComm* const self;
  TBaudrate baudrate = br2400;
  // The speed in force is not known (a speed change failed part-way): the
  // next SetBaudrate puts its speed in force whatever it is.
  bool baudrateUnknown = false;
  bool keepPace = true;

  PortFd fd;
  std::string path;          // the device that is open, as the operator knows it
  bool paced = false;        // a port that keeps no pace of its own, paced here
  Wire wire;                 // the line as written so far
  unsigned generation = 0;   // moves on at every Close: a round stops there
  int failure = 0;           // errno that ended the watching; 0 while healthy
  std::string failureText;   // what every operation raises once it has failed
  bool txOwed = false;       // a write was made since the last OnTxEmpty
  bool txAsked = false;      // OnTxEmpty asked for again though nothing was written
  bool writeWaited = false;  // a write had to wait for room: the line is full
  Wire::Ns askedUntil = 0;   // ... at the latest then
  bool pumping = false;
  bool pumpAgain = false;     // a pump was asked for while one ran
  bool notifierHeld = false;  // disabled while a handler runs a nested loop
  // While the line takes characters back to back, received characters are
  // looked for at each output check (soon, by the model) rather than on a
  // wake-up of their own: half the wake-ups of a stream, the loader's
  // acknowledgements a FIFO's time later at most.
  bool rxDeferred = false;

  // Declared last: destroyed first, so no signal reaches a half-gone Impl
  // (and the timer's descriptor outlives its notifier).
  struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  } timerFd;
  QSocketNotifier timer{QSocketNotifier::Read};  // the output check, when the model says
  QSocketNotifier notifier{QSocketNotifier::Read};
};

void TVaComm::Impl::ArmAt(Wire::Ns t) {
  itimerspec when{};
  when.it_value = At(t);
  if (::timerfd_settime(timerFd.fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return;
  // Watched from the first use on: the component may be made before the
  // application object that runs its loop.
  if (!timer.isValid()) timer.setSocket(timerFd.fd);
  timer.setEnabled(true);
}

void TVaComm::Impl::Disarm() {
  const itimerspec never{};
  ::timerfd_settime(timerFd.fd, 0, &never, nullptr);
  std::uint64_t expired = 0;
  [[maybe_unused]] const ssize_t n = ::read(timerFd.fd, &expired, sizeof expired);
}

// Qt's event loop must never see an exception: drop it here. The round was
// cut short, so make sure a transmit-empty still owed is looked for again.
void TVaComm::Impl::PumpFromLoop(bool woken) {
  try {
    Pump(woken);
  } catch (...) {
    if (fd && (txOwed || txAsked)) ArmSoon();
  }
}

void TVaComm::Impl::Pump(bool woken) {
  if (!fd) return;
  if (pumping) {
    // A handler of the running round sits in a nested event loop (a modal
    // dialog). Rounds wait until it returns; hold the notifier meanwhile
    // so a waiting character does not spin that loop.
    pumpAgain = true;
    if (notifier.isEnabled()) {
      notifier.setEnabled(false);
      notifierHeld = true;
    }
    return;
  }
  pumping = true;
  struct EndOfRounds {
    Impl* d;
    ~EndOfRounds() {
      d->pumping = false;
      // Close() clears both flags, so what is left belongs to the port open
      // now, even if a handler closed and reopened it.
      d->notifierHeld = false;
      d->WatchRx();
      if (d->pumpAgain) {
        d->pumpAgain = false;
        if (d->fd) d->ArmSoon();
      }
    }
  } end{this};
  Deliver(woken);
}

Wire::Report TVaComm::Impl::DriverQueue() const {
  Wire::Report r;
  int queued = 0;
  if (wire.QueueBelieved() && RetryEintr([&] { return ::ioctl(fd.get(), TIOCOUTQ, &queued); }) == 0)
    r.queued = queued;
  return r;
}

// Rounds, one after the other while the transmitter takes characters back
// to back: each looks for received characters first (OnRxChar), then raises
// OnTxEmpty if a write is owed one and the line takes the next character;
// each kind at most once a round. Stops as soon as a handler closes the
// port, after a FIFO's worth of characters (the event loop runs between),
// or when the line is busy: then the timer looks again when the model says.
//
// Every round looks for received characters (but for one that follows the
// last look within kLookAgainNs), the timer's too: what came
// in while a handler paused (the loader's last acks during the pause after
// the stream) must be handled before the transmit-empty that follows it,
// whichever of the two the event loop happens to dispatch first.
void TVaComm::Impl::Deliver(bool woken) {
  bool firstLook = true;
  rxDeferred = false;
  Wire::Ns lookedAt = 0;
  for (int round = 0;; ++round) {
    const unsigned gen = generation;
    bool received = false;
    // Back to back, a look is a system call a character for nothing: look
    // again once a handler has taken time (a pause) or was woken for it.
    const Wire::Ns at = Now();
    const bool look = round == 0 || woken || at - lookedAt >= kLookAgainNs;
    if (!failure && look) {
      lookedAt = at;
      int waiting = 0;
      if (RetryEintr([&] { return ::ioctl(fd.get(), FIONREAD, &waiting); }) < 0) {
        Vanish(errno);
      } else if (waiting > 0) {
        received = true;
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
    woken = false;
    if (!txOwed && !txAsked) return;
    if (round >= Wire::kFifoChars) {
      // Enough for one wake-up: the event loop (ticks, the operator) runs
      // before the next, even on a line of no time.
      ArmSoon();
      return;
    }
    if (!failure) {
      const Wire::Ns now = Now();
      if (!txOwed) {
        // Nothing written, asked again: after the next received characters,
        // or when the time asked for is up.
        if (!received && now < askedUntil) {
          ArmAt(askedUntil);
          return;
        }
      } else {
        const Wire::TxCheck check = wire.TxEmpty(now, firstLook ? DriverQueue() : Wire::Report{});
        firstLook = false;
        if (!check.ready) {
          ArmAt(check.lookAt);
          rxDeferred = check.lookAt - now <= kRxDeferNs;
          return;
        }
      }
    }
    // Ready, or gone with the device: either way the wait for it is over.
    txOwed = false;
    txAsked = false;
    writeWaited = false;
    if (self->OnTxEmpty) {
      self->OnTxEmpty();
      if (gen != generation) return;
    }
    if (failure) return;
    if (writeWaited && txOwed) {
      // The handler's write had to wait for room: no more back to back,
      // the event loop runs before the next.
      ArmSoon();
      return;
    }
  }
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
  rxDeferred = false;
  Disarm();
  if ((txOwed || txAsked) && !pumping) ArmSoon();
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

bool TVaComm::Impl::Write(const char* data, std::size_t len) {
  if (!fd) return false;
  if (failure) RaiseFailed("write");
  // Attempted, so owed: a write that times out, or fails, must not stop the
  // stream. The output is looked at from the event loop, not from here (the
  // engine may write again or sleep before it returns); a running round
  // looks at it itself once its handler returns.
  txOwed = true;
  struct LookLater {
    Impl* d;
    ~LookLater() {
      if (d->fd && !d->pumping) d->ArmSoon();
    }
  } later{this};
  const Wire::Ns deadline = Now() + 1'000'000'000;
  std::size_t done = 0;
  while (done < len) {
    Wire::Ns now = Now();
    const int room = wire.Room(now);
    if (room <= 0) {
      // The buffer is full: wait for room as a write to a full kernel
      // buffer does, a second in all for this call.
      if (now >= deadline) break;
      writeWaited = true;
      SleepUntil(std::min(wire.RoomAt(now), deadline));
      continue;
    }
    const std::size_t chunk = std::min(len - done, static_cast<std::size_t>(room));
    const ssize_t n = RetryEintr([&] { return ::write(fd.get(), data + done, chunk); });
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      wire.Write(Now(), static_cast<int>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN) Fail("write", errno);
    if (n == 0) Fail("write", EIO);
    // The kernel's own buffer is full: wait for room.
    now = Now();
    if (now >= deadline) break;
    writeWaited = true;
    const int ms = static_cast<int>((deadline - now + 999'999) / 1'000'000);
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) Fail("poll", errno);
  }
  return done == len;
}

// What the line has not yet sent: the model's count, lengthened by what
// the driver says while it is believed. Its transmitter is asked only when
// nothing else is left (not a pty, nor most USB adapters, can tell).
int TVaComm::Impl::Pending() {
  const Wire::Ns now = Now();
  Wire::Report r = DriverQueue();
  unsigned int lsr = 0;
  if (r.queued <= 0 && wire.Queued(now) == 0 && wire.EmptyBelieved() &&
      RetryEintr([&] { return ::ioctl(fd.get(), TIOCSERGETLSR, &lsr); }) == 0)
    r.empty = (lsr & TIOCSER_TEMT) ? 1 : 0;
  return wire.Pending(now, r);
}

TVaComm::TVaComm() : d_(std::make_unique<Impl>(this)) {}

TVaComm::~TVaComm() {
  Close();
}

void TVaComm::SetKeepPace(bool on) {
  d_->keepPace = on;
}

bool TVaComm::PaceKept() const {
  return d_->fd && d_->wire.Timed();
}

bool TVaComm::Lost() const {
  return d_->fd && d_->failure != 0;
}

std::string TVaComm::LostError() const {
  return Lost() ? d_->failureText : std::string();
}

const std::string& TVaComm::OpenedName() const {
  return d_->path;
}

void TVaComm::Open(const std::string& openAt, const std::string& shown, dev_t device) {
  Impl& d = *d_;
  const std::string p = shown.empty() ? openAt : shown;
  if (d.fd) throw SerialError("open " + d.path + ": port is already open", d.path, EBUSY);
  PortFd f(RetryEintr(
      [&] { return ::open(openAt.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
  if (!f) Raise("open", p, errno);
  if (device != 0) {
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) Raise("fstat", p, errno);
    if (!S_ISCHR(st.st_mode) || st.st_rdev != device)
      throw SerialError("open " + p + ": another device is there now", p, ENODEV);
  }
  // flock is what keeps a second opener out when it runs as root, which
  // TIOCEXCL lets through.
  if (RetryEintr([&] { return ::flock(f.get(), LOCK_EX | LOCK_NB); }) < 0) Raise("flock", p, errno);
  // A program that already holds the exclusive mode (root gets past it)
  // keeps it: only a mode we set is taken back at the close.
  int held = 0;
  if (RetryEintr([&] { return ::ioctl(f.get(), TIOCGEXCL, &held); }) < 0) held = 0;
  if (!held) {
    if (RetryEintr([&] { return ::ioctl(f.get(), TIOCEXCL); }) < 0) Raise("TIOCEXCL", p, errno);
    f.set_exclusive();
  }
  // The settings as found, put back at the close.
  termios found{};
  if (RetryEintr([&] { return ::tcgetattr(f.get(), &found); }) < 0) Raise("tcgetattr", p, errno);
  f.keep_settings(found);
  if (const int err = SetLine(f.get(), d.baudrate, true)) Raise("tcsetattr", p, err);
  // After tcsetattr: leaving B0 raises DTR and RTS on a real port.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (RetryEintr([&] { return ::ioctl(f.get(), TIOCMBIC, &lines); }) < 0 && errno != ENOTTY &&
      errno != EINVAL)  // a pseudo-terminal has no modem lines
    Raise("TIOCMBIC", p, errno);

  // Every port goes at the model's pace; a pty only while its pace is kept
  // (switched off, it is a line of no time).
  d.paced = KeepsNoPace(f.get());
  d.wire.SetSpeed(BaudrateBits(d.baudrate));
  d.wire.Reset(Now(), !d.paced || d.keepPace);
  d.baudrateUnknown = false;
  d.fd = std::move(f);
  d.path = p;
  d.failure = 0;
  d.failureText.clear();
  d.txOwed = false;
  d.txAsked = false;
  d.pumpAgain = false;
  d.notifierHeld = false;
  d.rxDeferred = false;
  d.notifier.setSocket(d.fd.get());
  d.notifier.setEnabled(true);
}

void TVaComm::Close() {
  Impl& d = *d_;
  if (!d.fd) return;
  ++d.generation;
  d.notifier.setEnabled(false);
  d.Disarm();
  d.fd.reset();
  d.failure = 0;
  d.failureText.clear();
  d.txOwed = false;
  d.txAsked = false;
  d.pumpAgain = false;
  d.notifierHeld = false;
}

bool TVaComm::Active() const {
  return static_cast<bool>(d_->fd);
}

void TVaComm::SetBaudrate(TBaudrate b) {
  Impl& d = *d_;
  if (b == d.baudrate && !(d.fd && d.baudrateUnknown)) return;
  if (d.fd) {
    if (d.failure) d.RaiseFailed("tcsetattr");
    if (const int err = SetLine(d.fd.get(), b, false)) {
      // Part of it may have been taken: whatever the next speed asked for
      // is, it is put in force, not taken for the one in force already.
      d.baudrateUnknown = true;
      d.Fail("tcsetattr", err);
    }
    d.baudrateUnknown = false;
  }
  d.baudrate = b;
  d.wire.SetSpeed(BaudrateBits(b));
}

TBaudrate TVaComm::Baudrate() const {
  return d_->baudrate;
}

bool TVaComm::PutChar(char c) {
  return d_->Write(&c, 1);
}

bool TVaComm::PutString(std::string_view s) {
  if (s.empty()) return Active();
  return d_->Write(s.data(), s.size());
}

void TVaComm::RaiseTxEmptyAgain(int withinMs) {
  Impl& d = *d_;
  if (!d.fd) return;
  d.txAsked = true;
  d.askedUntil = Now() + std::int64_t{std::max(withinMs, 0)} * 1'000'000;
  if (!d.pumping) d.ArmSoon();
}

int TVaComm::OutputPending() const {
  Impl& d = *d_;
  if (!d.fd || d.failure) return 0;  // a vanished device's queue is gone
  return d.Pending();
}

std::string TVaComm::ReadAll() {
  Impl& d = *d_;
  std::string out;
  if (!d.fd) return out;
  if (d.failure) d.RaiseFailed("read");
  // What has arrived by now, and no more: a peer that never stops sending
  // must not hold the caller here.
  int waiting = 0;
  if (RetryEintr([&] { return ::ioctl(d.fd.get(), FIONREAD, &waiting); }) < 0)
    d.Fail("read", errno);
  if (waiting <= 0) return out;
  out.resize(static_cast<std::size_t>(waiting));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        RetryEintr([&] { return ::read(d.fd.get(), out.data() + got, out.size() - got); });
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    // With VMIN = VTIME = 0 an empty line reads 0, not EAGAIN.
    if (n == 0 || errno == EAGAIN) break;
    d.Fail("read", errno);
  }
  out.resize(got);
  return out;
}

}  // namespace molta
