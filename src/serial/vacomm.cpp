// TVaComm: the Qt adapter between the pump (pump.h), the port's descriptor
// (tty.h) and the event loop. Notifiers on the descriptor and a timerfd
// (nanoseconds; QTimer has only milliseconds, about a character's time at
// 9600 bit/s) wake the pump; the pump's asks are answered from the tty.
#include "vacomm.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "pump.h"
#include "tty.h"

namespace molta {

namespace {

// The model's time: nanoseconds of the monotonic clock, which timerfd shares
// with std::chrono::steady_clock on Linux.
Wire::Ns Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct TVaComm::Impl final : Pump::Io {
  explicit Impl(TVaComm* owner)
      : self(owner), timerFd{::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)} {
    if (timerFd.fd < 0) Raise("timerfd_create", "", errno);
    QObject::connect(&rx, &QSocketNotifier::activated, &rx, [this] { pump.Wake(true); });
    QObject::connect(&room, &QSocketNotifier::activated, &room, [this] { pump.Wake(false); });
    QObject::connect(&timer, &QSocketNotifier::activated, &timer, [this] {
      // Nothing to act on if it fails: the count of expiries is not used.
      std::uint64_t expired = 0;
      [[maybe_unused]] const ssize_t n = ::read(timerFd.fd, &expired, sizeof expired);
      fdArmed = false;
      pump.Wake(false);
    });
    coarse.setSingleShot(true);
    coarse.setTimerType(Qt::PreciseTimer);
    QObject::connect(&coarse, &QTimer::timeout, &coarse, [this] { pump.Wake(false); });
  }

  // Pump::Io
  Wire::Ns Now() override { return molta::Now(); }
  int Waiting() override { return tty.Waiting(); }
  bool HungUp() override { return tty.HungUp(); }
  // A pseudo-terminal counts no queue (TIOCOUTQ always says 0) and has no
  // transmitter: not asked, a system call a wake-up saved.
  int DriverQueued() override { return pty ? -1 : tty.DriverQueued(); }
  int TransmitterEmpty() override { return pty ? -1 : tty.TransmitterEmpty(); }
  bool Writable() override { return tty.Writable(); }
  long Write(const char* data, std::size_t n) override { return tty.Write(data, n); }
  void RaiseRx(int count) override {
    if (self->OnRxChar) self->OnRxChar(count);
  }
  void RaiseTx() override {
    txLevel = QThread::currentThread()->loopLevel();
    if (self->OnTxEmpty) self->OnTxEmpty();
  }
  // A modal dialog's loop inside the handler runs one level deeper.
  bool Nested() override { return QThread::currentThread()->loopLevel() != txLevel; }
  bool Arm(Wire::Ns at) override;
  void ArmCoarse(Wire::Ns at) override;
  void Disarm() override;
  void DisarmFd();
  void Watch(bool rxOn, bool roomOn) override {
    rx.setEnabled(rxOn);
    room.setEnabled(roomOn);
  }

  // Raises what the operation met: the loss once the device is gone, else
  // its own error.
  [[noreturn]] void Throw(std::string_view op, int err) const;
  // Raises the loss.
  [[noreturn]] void ThrowLost() const { Throw({}, 0); }
  bool Put(const char* data, std::size_t len);

  TVaComm* const self;
  TBaudrate baudrate = br2400;
  // The speed in force is not known (a speed change failed part-way): the
  // next SetBaudrate puts its speed in force whatever it is.
  bool baudrateUnknown = false;
  bool keepPace = true;
  std::string path;  // the device last opened, as the operator knows it
  Tty tty;
  bool pty = false;  // the port open is a pseudo-terminal
  int txLevel = 0;   // the event loop's level the last OnTxEmpty came at
  Pump pump{*this};

  // Declared last: destroyed first, so no signal reaches a half-gone Impl
  // (and the timer's descriptor outlives its notifier).
  struct OwnedFd {
    int fd = -1;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  } timerFd;
  bool fdArmed = false;                          // the timerfd is armed and has not fired
  QSocketNotifier timer{QSocketNotifier::Read};  // the pump's timer, to the nanosecond
  // The event loop's own timer: a wake-up already due, and the pump's timer
  // when the timerfd fails.
  QTimer coarse;
  QSocketNotifier rx{QSocketNotifier::Read};
  QSocketNotifier room{QSocketNotifier::Write};
};

bool TVaComm::Impl::Arm(Wire::Ns at) {
  // Already due (a FIFO's worth handed over, a write made outside the
  // rounds): a zero timer, which the event loop runs at its next turn with
  // no system call of its own, where a timerfd is armed, polled and read.
  if (at <= molta::Now()) {
    if (fdArmed) DisarmFd();
    coarse.start(0);
    return true;
  }
  coarse.stop();
  itimerspec when{};
  at = std::max<Wire::Ns>(at, 1);  // 0 would disarm it
  when.it_value = {static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  if (::timerfd_settime(timerFd.fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0) return false;
  fdArmed = true;
  // Watched from the first use on: the component may be made before the
  // application object that runs its loop.
  if (!timer.isValid()) timer.setSocket(timerFd.fd);
  timer.setEnabled(true);
  return true;
}

// A Qt timer to the next whole millisecond, late by less than one, which
// the model catches up: a stream's refills, which leave the line four
// characters, and a timerfd that refuses to be armed (it never has on
// Linux, but a wake-up dropped silently would stop a stream for good).
void TVaComm::Impl::ArmCoarse(Wire::Ns at) {
  if (fdArmed) DisarmFd();
  const Wire::Ns ms = (std::max<Wire::Ns>(at - molta::Now(), 0) + 999'999) / 1'000'000;
  coarse.start(static_cast<int>(std::min<Wire::Ns>(ms, 1'000'000'000)));
}

// Should the timerfd refuse to be disarmed, the wake-up it brings finds
// nothing owed and ends there.
void TVaComm::Impl::Disarm() {
  coarse.stop();
  if (fdArmed) DisarmFd();
}

void TVaComm::Impl::DisarmFd() {
  fdArmed = false;
  const itimerspec never{};
  ::timerfd_settime(timerFd.fd, 0, &never, nullptr);
  std::uint64_t expired = 0;
  [[maybe_unused]] const ssize_t n = ::read(timerFd.fd, &expired, sizeof expired);
}

// Once the device has gone, every operation raises the error that first
// named the loss: one fault, one message, however many handlers meet it.
void TVaComm::Impl::Throw(std::string_view op, int err) const {
  const Pump::Loss loss = pump.LostBy();
  if (loss.op) Raise(loss.op, path, loss.err);
  Raise(op, path, err);
}

bool TVaComm::Impl::Put(const char* data, std::size_t len) {
  const Pump::Written w = pump.Write(data, len);
  if (w.err) Throw("write", w.err);
  return pump.IsOpen() && w.taken == len;
}

TVaComm::TVaComm() : d_(std::make_unique<Impl>(this)) {}

TVaComm::~TVaComm() {
  Close();
}

void TVaComm::SetKeepPace(bool on) {
  d_->keepPace = on;
}

bool TVaComm::PaceKept() const {
  return d_->pump.Timed();
}

bool TVaComm::Lost() const {
  return d_->pump.Lost();
}

std::string TVaComm::LostError() const {
  const Pump::Loss loss = d_->pump.LostBy();
  return loss.op ? Message(loss.op, d_->path, loss.err) : std::string();
}

const std::string& TVaComm::OpenedName() const {
  return d_->path;
}

void TVaComm::Open(const std::string& openAt, const std::string& shown, dev_t device) {
  Impl& d = *d_;
  if (d.tty) throw SerialError("open " + d.path + ": port is already open", d.path, EBUSY);
  const std::string name = shown.empty() ? openAt : shown;
  d.tty = Tty::Open(openAt, name, device, d.baudrate);
  d.path = name;
  d.baudrateUnknown = false;
  d.rx.setSocket(d.tty.fd());
  d.room.setSocket(d.tty.fd());
  // Every port goes at the model's pace; a pseudo-terminal only while its
  // pace is kept (switched off, it is a line of no time).
  d.pty = d.tty.PseudoTerminal();
  d.pump.Open(Now(), BaudrateBits(d.baudrate), !d.pty || d.keepPace, d.pty);
}

void TVaComm::Close() {
  Impl& d = *d_;
  d.pump.Close();
  d.tty.Close();
}

bool TVaComm::Active() const {
  return static_cast<bool>(d_->tty);
}

void TVaComm::SetBaudrate(TBaudrate b) {
  Impl& d = *d_;
  if (b == d.baudrate && !(d.tty && d.baudrateUnknown)) return;
  if (d.tty) {
    // What was written before goes at the speed it was written at.
    d.pump.WriteHeldNow();
    if (d.pump.Lost()) d.ThrowLost();
    if (const int err = d.tty.SetSpeed(b)) {
      // Part of it may have been taken: whatever the next speed asked for
      // is, it is put in force, not taken for the one in force already.
      d.baudrateUnknown = true;
      d.pump.Failed("tcsetattr", err);
      d.Throw("tcsetattr", err);
    }
    d.baudrateUnknown = false;
  }
  d.baudrate = b;
  d.pump.SetSpeed(BaudrateBits(b));
}

TBaudrate TVaComm::Baudrate() const {
  return d_->baudrate;
}

bool TVaComm::PutChar(char c) {
  return d_->Put(&c, 1);
}

bool TVaComm::PutString(std::string_view s) {
  if (s.empty()) return Active();
  return d_->Put(s.data(), s.size());
}

void TVaComm::RaiseTxEmptyAgain(int withinMs) {
  d_->pump.AskTxAgain(Now() + std::int64_t{std::max(withinMs, 0)} * 1'000'000);
}

void TVaComm::WriteHeldNow() {
  d_->pump.WriteHeldNow();
}

void TVaComm::HandOverDue() {
  d_->pump.HandOverDue();
}

int TVaComm::OutputPending() const {
  return d_->pump.Pending();
}

void TVaComm::DiscardOutput() {
  Impl& d = *d_;
  if (!d.tty || d.pump.Lost()) return;
  // A failure here is met again, and raised, by the next write.
  ::tcflush(d.tty.fd(), TCOFLUSH);
  d.pump.Discard();
}

std::string TVaComm::ReadAll() {
  Impl& d = *d_;
  std::string out;
  if (!d.tty) return out;
  if (d.pump.Lost()) d.ThrowLost();
  // What has arrived by now, and no more: a peer that never stops sending
  // must not hold the caller here, nor make one handler do more than a
  // line discipline's worth.
  int waiting = d.tty.Waiting();
  if (waiting < 0) {
    d.pump.Failed("read", -waiting);
    d.Throw("read", -waiting);
  }
  out.resize(static_cast<std::size_t>(std::min(waiting, kReadMostChars)));
  std::size_t got = 0;
  while (got < out.size()) {
    const long n = d.tty.Read(out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    // With VMIN = VTIME = 0 an empty line reads 0, not EAGAIN.
    if (n == 0 || n == -EAGAIN) break;
    d.pump.Failed("read", static_cast<int>(-n));
    d.Throw("read", static_cast<int>(-n));
  }
  out.resize(got);
  return out;
}

}  // namespace molta
