#include "pump.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace molta {
namespace {

// Errors after which the device is not coming back (hang-up, adapter gone).
bool DeviceGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE || err == EBADF;
}

}  // namespace

void Pump::Open(Ns now, int bitsPerSecond, bool timed, bool keepsNoPace) {
  port_.emplace();
  port_->wire.SetSpeed(bitsPerSecond);
  port_->wire.Reset(now, timed);
  port_->keepsNoPace = keepsNoPace;
  Watch();
}

void Pump::Close() {
  if (!port_) return;
  // What the handlers wrote goes before the port closes: one try, as a
  // close neither waits for nor discards what was written.
  if (!port_->lost.op && !port_->held.empty()) io_.Write(port_->held.data(), port_->held.size());
  ++generation_;
  port_.reset();
  armedAt_.reset();
  io_.Watch(false, false);
  io_.Disarm();
}

void Pump::SetSpeed(int bitsPerSecond) {
  if (port_) port_->wire.SetSpeed(bitsPerSecond);
}

void Pump::Wake(bool rx) {
  if (!port_) return;
  if (rounds_ != Rounds::Idle) {
    // A handler of the running rounds sits in a nested event loop. The
    // rounds wait until it returns; every watch rests meanwhile, so that a
    // waiting character cannot spin that loop.
    rounds_ = Rounds::Held;
    io_.Watch(false, false);
    // What the handlers before it wrote goes now.
    if (!port_->held.empty() && !Stuck()) WriteHeld();
    return;
  }
  rounds_ = Rounds::Running;
  armedAt_.reset();
  bool cutShort = false;
  try {
    Deliver(rx);
  } catch (...) {
    // The event loop must never see an exception: dropped here. The rounds
    // were cut short, so a transmit-empty still owed is looked for again.
    cutShort = true;
  }
  inTx_ = false;
  const bool held = rounds_ == Rounds::Held;
  rounds_ = Rounds::Idle;
  // What is left belongs to the port open now, even if a handler closed it
  // and opened another. A wake-up held meanwhile is looked at now.
  if (!port_) return;
  // The wake-up's characters, in one write.
  if (!port_->held.empty() && !Stuck()) WriteHeld();
  if (held || (cutShort && port_->tx != Tx::None)) ArmSoon();
  // Held characters whose write failed are written again a character's
  // time on, whatever else is owed.
  if (Stuck() && port_->heldErr) {
    const Ns again = io_.Now() + port_->wire.CharNs();
    if (!armedAt_ || *armedAt_ > again) ArmAt(again, Wire::kNoHurry);
  }
  Watch();
}

void Pump::HandOverDue() {
  // A device lost is the caller's to hear of first (the window goes back to
  // waking): its last transmit-empty comes at the loop's wake-up, as before.
  if (!port_ || port_->lost.op || rounds_ != Rounds::Idle || !armedAt_ || *armedAt_ > io_.Now())
    return;
  io_.Disarm();
  Wake(false);
}

// Rounds, one after the other while the transmitter takes characters back
// to back. Every round looks for received characters first (but for one
// that follows the last look within kLookAgainNs), the timer's too: what
// came in while a handler paused (the loader's last acks during the pause
// after the stream) must be handled before the transmit-empty that follows
// it, whichever of the two the event loop happens to dispatch first.
void Pump::Deliver(bool rx) {
  const unsigned gen = generation_;
  bool askDriver = true;  // the driver's queue is asked once a wake-up
  Ns lookedAt = 0;
  port_->rxRests = false;
  port_->roomWanted = false;
  // Held characters the descriptor refused or failed: again, first.
  if (!port_->held.empty()) WriteHeld();
  for (int round = 0;; ++round) {
    bool received = false;
    const Ns at = io_.Now();
    if (!port_->lost.op && (round == 0 || rx || at - lookedAt >= kLookAgainNs)) {
      lookedAt = at;
      const int waiting = io_.Waiting();
      if (waiting < 0) {
        Vanish("read", -waiting);
      } else if (waiting > 0) {
        received = true;
        io_.RaiseRx(waiting);
        if (gen != generation_) return;
      } else if (rx && io_.HungUp()) {
        Vanish("read", EIO);
      }
    }
    rx = false;
    if (port_->tx == Tx::None) return;
    if (round >= Wire::kFifoChars) {
      // Enough for one wake-up: the event loop (ticks, the operator) runs
      // before the next, even on a line of no time.
      ArmSoon();
      return;
    }
    // Once the device is gone the wait is over: the handler's next write
    // meets the loss.
    if (!port_->lost.op && !TxDue(received, askDriver)) return;
    port_->tx = Tx::None;
    inTx_ = true;
    io_.RaiseTx();
    inTx_ = false;
    if (gen != generation_ || port_->lost.op) return;
  }
}

bool Pump::TxDue(bool received, bool& askDriver) {
  Port& p = *port_;
  const Ns now = io_.Now();
  if (Stuck()) return StuckTxDue();
  if (p.tx == Tx::Asked) {
    // Nothing written, asked again: after the next received characters, or
    // when the time asked for is up.
    if (!received && now < p.askedUntil) {
      ArmAt(p.askedUntil, Wire::kNoHurry);
      return false;
    }
  } else {
    const Wire::TxCheck check = p.wire.TxEmpty(now, askDriver ? DriverReport() : Wire::Report{});
    askDriver = false;
    if (!check.ready) {
      ArmAt(check.lookAt, check.slack);
      p.rxRests = check.lookAt - now <= kRxRestNs;
      return false;
    }
  }
  // The model has room now (it takes the next character only with a
  // FIFO's worth on the line at most); a port with no pace of its own must
  // say it has too, or the handler's character would be refused.
  // So must any port whose kernel refused a write (a driver whose buffer is
  // smaller than the model's, cdc_acm's): otherwise the next write would be
  // refused too, and the transmit-empties would spin until it drains.
  if ((p.keepsNoPace || p.kernelRefused) && p.sinceWritable >= kSureAfterWritable) {
    // What is held goes first, so that the answer counts it.
    if (!p.held.empty() && !WriteHeld()) return p.lost.op || StuckTxDue();
    if (p.lost.op) return true;
    if (!io_.Writable()) {
      p.roomWanted = true;
      return false;
    }
    p.sinceWritable = 0;
    p.kernelRefused = false;
  }
  return true;
}

Pump::Written Pump::Write(const char* data, std::size_t len) {
  Written w;
  if (!port_) return w;
  Port& p = *port_;
  if (p.lost.op) {
    w.err = p.lost.err;
    return w;
  }
  // Attempted, so owed: a write refused or failed must not stop a stream.
  // The output is looked at from the event loop, not from here (the
  // program may write again before it returns); running rounds look at it
  // themselves once the handler returns.
  p.tx = Tx::Owed;
  if (rounds_ == Rounds::Idle) ArmSoon();
  if (p.unsaid) {
    // Held characters' write failed since: this write meets it.
    w.err = std::exchange(p.unsaid, 0);
    return w;
  }
  const Ns now = io_.Now();
  if (inTx_ && rounds_ != Rounds::Idle && len > 0 && p.held.size() + len <= kHoldMost &&
      !io_.Nested()) {
    // A transmit-empty handler's: held for the end of the wake-up.
    if (Stuck()) return w;
    const std::size_t take = std::min(len, static_cast<std::size_t>(p.wire.Room(now)));
    p.held.append(data, take);
    p.wire.Write(now, static_cast<int>(take));
    p.sinceWritable += static_cast<int>(take);
    w.taken = take;
    return w;
  }
  // Behind what is held.
  if (!p.held.empty() && !WriteHeld()) {
    w.err = p.lost.op ? p.lost.err : std::exchange(p.unsaid, 0);
    return w;
  }
  if (p.lost.op) {
    w.err = p.lost.err;
    return w;
  }
  while (w.taken < len) {
    const int room = p.wire.Room(now);
    if (room <= 0) break;  // the buffer is full: the rest is refused
    const std::size_t chunk = std::min(len - w.taken, static_cast<std::size_t>(room));
    const long n = io_.Write(data + w.taken, chunk);
    if (n > 0) {
      w.taken += static_cast<std::size_t>(n);
      p.wire.Write(now, static_cast<int>(n));
      p.sinceWritable += static_cast<int>(n);
      p.failures = 0;
      continue;
    }
    if (n == -EAGAIN) {
      // The kernel's buffer is full: refused, and the port is asked before
      // the next transmit-empty.
      p.sinceWritable = kSureAfterWritable;
      p.kernelRefused = true;
      break;
    }
    // Failed: the characters take their time on the line all the same, so
    // the next transmit-empty comes at the line's pace, not at once.
    w.err = n < 0 ? static_cast<int>(-n) : EIO;
    p.wire.Write(now, static_cast<int>(chunk));
    if (p.failures++ == 0) p.failing = {"write", w.err};
    Failed("write", w.err);
    if (port_ && !p.lost.op && p.failures >= kLastingFailures) Vanish(p.failing.op, p.failing.err);
    break;
  }
  return w;
}

// Held characters wait: a transmit-empty only for the handler's write to
// meet their failure; else the descriptor is watched for room, or they are
// written again a character's time on.
bool Pump::StuckTxDue() {
  Port& p = *port_;
  if (p.heldErr) {
    if (p.unsaid) return true;
    ArmAt(io_.Now() + p.wire.CharNs(), Wire::kNoHurry);
  } else {
    p.roomWanted = true;
  }
  return false;
}

bool Pump::WriteHeld() {
  Port& p = *port_;
  if (p.lost.op) {
    p.held.clear();
    return true;
  }
  const long n = io_.Write(p.held.data(), p.held.size());
  if (n > 0 || n == -EAGAIN) {
    if (n > 0) {
      p.held.erase(0, static_cast<std::size_t>(n));
      p.failures = 0;
      p.heldErr = 0;
    }
    if (p.held.empty()) {
      p.heldRefused = false;
      return true;
    }
    // The kernel's buffer is full: the rest when it takes more, and the
    // port is asked before the next transmit-empty.
    p.heldRefused = true;
    p.roomWanted = true;
    p.sinceWritable = kSureAfterWritable;
    p.kernelRefused = true;
    return false;
  }
  // Failed: they have had their time on the model; written again later,
  // and the next write raises the error.
  const int err = n < 0 ? static_cast<int>(-n) : EIO;
  p.heldRefused = false;
  p.heldErr = err;
  p.unsaid = err;
  if (p.failures++ == 0) p.failing = {"write", err};
  Failed("write", err);
  if (!p.lost.op && p.failures >= kLastingFailures) Vanish(p.failing.op, p.failing.err);
  return p.held.empty();
}

void Pump::WriteHeldNow() {
  if (port_ && !port_->held.empty()) WriteHeld();
}

void Pump::AskTxAgain(Ns until) {
  if (!port_) return;
  if (port_->tx == Tx::Owed) return;  // a write's transmit-empty comes anyway
  port_->tx = Tx::Asked;
  port_->askedUntil = until;
  if (rounds_ == Rounds::Idle) ArmSoon();
}

void Pump::Failed(const char* op, int err) {
  if (port_ && DeviceGone(err)) Vanish(op, err);
}

// The device is gone: stop watching for good (no spin on a hung-up
// descriptor), and hand over a transmit-empty still owed, so that the
// program's next write meets the loss and the operator hears of it.
void Pump::Vanish(const char* op, int err) {
  Port& p = *port_;
  if (p.lost.op) return;
  p.lost = {op, err ? err : EIO};
  p.held.clear();
  p.heldRefused = false;
  p.heldErr = 0;
  p.unsaid = 0;
  p.rxRests = false;
  p.roomWanted = false;
  io_.Watch(false, false);
  io_.Disarm();
  armedAt_.reset();
  if (p.tx != Tx::None && rounds_ == Rounds::Idle) ArmSoon();
}

void Pump::ArmAt(Ns at, Ns slack) {
  // A timer that cannot be armed would drop the wake-up silently, and a
  // stream would wait for ever: a coarser one takes over.
  if (slack >= kCoarseSlackNs || !io_.Arm(at)) io_.ArmCoarse(at);
  armedAt_ = at;
}

void Pump::Watch() {
  const bool live = port_ && !port_->lost.op && rounds_ != Rounds::Held;
  io_.Watch(live && !port_->rxRests, live && port_->roomWanted);
}

Wire::Report Pump::DriverReport() {
  Wire::Report r;
  if (port_->wire.QueueBelieved()) r.queued = io_.DriverQueued();
  return r;
}

// What the line has not yet sent: the model's count, lengthened by what
// the driver says while it is believed. Its transmitter is asked only when
// nothing else is left (not a pty, nor most USB adapters, can tell).
void Pump::Discard() {
  if (!port_ || port_->lost.op) return;
  port_->wire.Discard(io_.Now());
  port_->held.clear();
  port_->heldRefused = false;
  port_->heldErr = 0;
  port_->unsaid = 0;
}

int Pump::Pending() {
  if (!port_ || port_->lost.op) return 0;  // a vanished device's queue is gone
  if (!port_->held.empty() && !Stuck()) WriteHeld();
  if (port_->lost.op) return 0;
  Wire& w = port_->wire;
  const Ns now = io_.Now();
  Wire::Report r = DriverReport();
  if (r.queued <= 0 && w.Queued(now) == 0 && w.EmptyBelieved()) r.empty = io_.TransmitterEmpty();
  return w.Pending(now, r);
}

}  // namespace molta
