// Pump: which serial event goes out when, and what a write takes, for one
// port. Plain C++ beside the model of the wire (wire.h): it makes no system
// call and reads no clock of its own. What it needs from the descriptor,
// the program's handlers and the event loop it asks of an Io, which the Qt
// adapter (vacomm.cpp) gives for real and tests give on virtual time.
//
// How it works. Something wakes the pump (Wake): received characters, the
// timer it armed, or room on a descriptor it was waiting on. One wake-up
// hands over rounds, one after the other:
//   - a round looks for received characters first (OnRxChar), then raises
//     OnTxEmpty if one is owed (a write was made, or RaiseTxEmptyAgain
//     asked) and the port takes the next character; each kind at most once
//     a round;
//   - rounds go on back to back while the line takes characters, a FIFO's
//     worth at most (kFifoChars), then the event loop turns; a handler that
//     closes the port ends them;
//   - a wake-up that comes while a handler of the running rounds sits in a
//     nested event loop (a modal dialog) is held: every watch rests, so
//     nothing spins that loop, and the rounds go on after the handler;
//   - when nothing more is due, the pump arms the timer for when the model
//     says the line takes the next character (or the time asked for is
//     up), and says what to watch meanwhile.
//
// Writes never wait. What the transmit buffer cannot take (the model's
// 4,096 characters, or the kernel's when it says EAGAIN) is refused at once,
// as a driver's non-blocking write refuses it. So that what a transmit-empty
// handler writes is never refused, OnTxEmpty comes only when the port takes
// the next character: the model has room then, and a port with no pace of
// its own (a pseudo-terminal, whose buffer drains only as the far end reads),
// or one whose kernel refused a write (a driver's buffer smaller than the
// model's), has said it is writable since the last few characters written.
//
// What a transmit-empty handler writes is handed to the descriptor at the
// end of the wake-up, in one write for all its rounds, not one a character:
// a stream's system calls were over half a write a character. Characters
// so held are taken (the model counts them at once) and go out in order,
// before anything written after them; they are written before the port
// closes, changes speed or is asked what it holds, and at once when the
// handler sits in a nested event loop. Should the descriptor take them only
// in part (EAGAIN), the rest goes when it says it takes more, and nothing
// new is taken before; should the write fail, they are written again a
// character's time later, and the next write raises the error: a failure
// loses no character the program was told was taken.
//
// A write that fails takes its characters' time on the model all the same,
// so the next transmit-empty comes at the line's pace, not at once. Failures
// in a row (kLastingFailures writes, none taken between) are a device that
// has gone, as is an error that says so (EIO, ENODEV...): the pump stops
// watching for good, hands over a transmit-empty still owed so the
// program's next write meets the loss, and Lost() tells it.
//
// Not thread-safe; one per port, on the thread that runs its event loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "wire.h"

namespace molta {

class Pump {
 public:
  using Ns = Wire::Ns;

  // While the next output check comes this soon, received characters wait
  // for it instead of a wake-up of their own (a stream's acks are read at
  // its refill, a FIFO's time later at most).
  static constexpr Ns kRxRestNs = 100'000'000;
  // Rounds back to back within this of the last look for received
  // characters skip the look: a quarter of a character's time at 9600
  // bit/s, where a FIFO would not tell the order either.
  static constexpr Ns kLookAgainNs = 250'000;
  // Writes failing in a row, none taken between, that make a lost device.
  static constexpr int kLastingFailures = 4;
  // Characters a port with no pace of its own is sure to take after it last
  // said it was writable: a FIFO's worth (a pty takes at least 256).
  static constexpr int kSureAfterWritable = Wire::kFifoChars;
  // A wake-up after which the line still has this much to send goes on
  // the event loop's own millisecond timer (late by less than one): a
  // refill, four characters before the line runs dry, at every speed up to
  // 19,200 bit/s. Only a closer one is worth a timerfd's two system calls
  // a wake-up (armed, and read).
  static constexpr Ns kCoarseSlackNs = 2'000'000;
  // What a wake-up's transmit-empty handlers may leave held for its end
  // (one a round, a FIFO's worth of rounds); a longer write goes at once.
  static constexpr std::size_t kHoldMost = Wire::kFifoChars;

  // What the pump asks of the world. Errors come back as -errno.
  class Io {
   public:
    virtual Ns Now() = 0;
    // Characters waiting to be read (FIONREAD), or -errno.
    virtual int Waiting() = 0;
    // Whether the line has hung up (woken with nothing to read: read()
    // returns 0 both for "no data" and for a hung-up line).
    virtual bool HungUp() = 0;
    // The driver's output queue (TIOCOUTQ), or -1 when it will not say.
    virtual int DriverQueued() = 0;
    // The driver's transmitter empty (TIOCSERGETLSR's TEMT): 1, 0, or -1
    // when it will not say.
    virtual int TransmitterEmpty() = 0;
    // Whether the descriptor takes a character now (POLLOUT).
    virtual bool Writable() = 0;
    // Hands `n` characters to the descriptor: how many it took, or -errno
    // (-EAGAIN when its buffer is full).
    virtual long Write(const char* data, std::size_t n) = 0;
    virtual void RaiseRx(int count) = 0;
    virtual void RaiseTx() = 0;
    // Wake(false) at `at` (already past: as soon as the event loop runs).
    // Returns false when the timer could not be armed.
    virtual bool Arm(Ns at) = 0;
    // The same on a coarser timer (whole milliseconds, late by less than
    // one): when Arm failed, or when a late wake-up does no harm.
    virtual void ArmCoarse(Ns at) = 0;
    virtual void Disarm() = 0;
    // What wakes the pump besides its timer: received characters
    // (Wake(true)) and room on the descriptor (Wake(false)).
    virtual void Watch(bool rx, bool room) = 0;
    // Whether the caller runs in an event loop nested inside the handler
    // of the wake-up under way (a modal dialog): its writes go at once.
    virtual bool Nested() = 0;

   protected:
    ~Io() = default;
  };

  // What became of a write.
  struct Written {
    std::size_t taken = 0;  // characters taken, from the first on
    int err = 0;            // errno of a failed write; 0 when none failed
  };

  // Why the device is taken as gone: the operation that met it and errno.
  struct Loss {
    const char* op = nullptr;  // null while the device is there
    int err = 0;
  };

  explicit Pump(Io& io) : io_(io) {}
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // A port opened at `now`: all that belongs to the last one is forgotten.
  // `timed` off: a line of no time (wire.h). `keepsNoPace`: a port whose
  // buffer drains only as the far end reads (a pseudo-terminal), which is
  // asked whether it takes more before a transmit-empty.
  void Open(Ns now, int bitsPerSecond, bool timed, bool keepsNoPace);
  // No event after this, and no watch or timer; may come from a handler.
  void Close();
  bool IsOpen() const { return port_.has_value(); }

  // One wake-up: `rx` when received characters woke it.
  void Wake(bool rx);
  // After a handler that ran outside the rounds (a tick) has returned: what
  // its writes made due at once (their transmit-empty) is handed over now,
  // in the wake-up that ran the handler, instead of at the wake-up armed
  // for it, which is taken back. Nothing while rounds run or nothing is
  // due yet.
  void HandOverDue();

  // Hands `len` characters over behind everything before them: what the
  // buffer takes, the rest refused. Attempted, it owes a transmit-empty,
  // even when refused or failed. Nothing is taken from a port closed or
  // lost (err then names the loss).
  Written Write(const char* data, std::size_t len);
  // A transmit-empty again though nothing was written: right after the
  // next received characters, or at `until`, whichever comes first.
  void AskTxAgain(Ns until);

  // An operation met `err`: a device gone if the error says so.
  void Failed(const char* op, int err);
  bool Lost() const { return port_ && port_->lost.op; }
  Loss LostBy() const { return port_ ? port_->lost : Loss{}; }

  // Line speed for the characters written from now on.
  void SetSpeed(int bitsPerSecond);
  // Characters the line cannot yet have sent (wire.h's Pending, with the
  // driver's word while it is believed); 0 when closed or lost.
  int Pending();
  // The model's part of a discard (wire.h's Discard), and what is held:
  // the caller flushes the driver's queue.
  void Discard();
  // Hands what is held to the descriptor now (before a speed change, or a
  // handler's sleep).
  void WriteHeldNow();
  bool Timed() const { return port_ && port_->wire.Timed(); }

 private:
  enum class Tx { None, Asked, Owed };
  // Rounds under way: none, running, or running with a wake-up held for
  // after them (a handler sits in a nested event loop).
  enum class Rounds { Idle, Running, Held };

  // Everything that lives as long as one open port, and only that: made
  // afresh at Open, gone at Close.
  struct Port {
    Wire wire;
    bool keepsNoPace = false;
    Tx tx = Tx::None;
    Ns askedUntil = 0;           // with Tx::Asked
    bool rxRests = false;        // the output check comes soon: no watch of its own
    bool roomWanted = false;     // waiting for the descriptor to take more
    int sinceWritable = 0;       // characters taken since it last said so
    bool kernelRefused = false;  // EAGAIN since it last said so
    int failures = 0;            // writes failed in a row
    Loss failing;                // the first of them
    Loss lost;
    // Written by transmit-empty handlers, for the descriptor at the end of
    // the wake-up (already on the model).
    std::string held;
    bool heldRefused = false;  // the descriptor took only part (EAGAIN)
    int heldErr = 0;           // their last write failed with this
    int unsaid = 0;            // a failure of theirs no write has raised yet
  };

  void Deliver(bool rx);
  // Writes what is held, what the descriptor takes of it; false while some
  // is left.
  bool WriteHeld();
  bool StuckTxDue();
  bool Stuck() const { return port_ && !port_->held.empty() && (port_->heldRefused || port_->heldErr); }
  // Whether the owed transmit-empty goes out now; if not, what wakes the
  // pump for it is set.
  bool TxDue(bool received, bool& askDriver);
  void Vanish(const char* op, int err);
  // A wake-up at `at`, which may come `slack` late (the line still busy).
  void ArmAt(Ns at, Ns slack = 0);
  void ArmSoon() { ArmAt(io_.Now()); }
  void Watch();
  Wire::Report DriverReport();

  Io& io_;
  std::optional<Port> port_;
  Rounds rounds_ = Rounds::Idle;
  bool inTx_ = false;  // a transmit-empty handler of the rounds runs
  unsigned generation_ = 0;  // moves on at every Close: the rounds stop there
  // The wake-up armed since the last one, and for when (HandOverDue).
  std::optional<Ns> armedAt_;
};

}  // namespace molta
