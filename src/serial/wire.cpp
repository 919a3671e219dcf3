#include "wire.h"

#include <algorithm>

namespace molta {

void Wire::Reset(Ns now, bool timed) {
  timed_ = timed;
  idleAt_ = now;
  runs_.clear();
  refilling_ = false;
  queueBelieved_ = true;
  emptyBelieved_ = true;
  driverMost_ = kNoBound;
}

int Wire::DriverQueued(const Report& driver) {
  if (driver.queued < 0 || !queueBelieved_) return -1;
  if (driver.queued > driverMost_) {
    // More than it was ever handed: it counts something other than
    // characters (cdc_acm, a whole transfer buffer for each write in flight).
    queueBelieved_ = false;
    return -1;
  }
  driverMost_ = driver.queued;
  return driver.queued;
}

void Wire::SetSpeed(int bitsPerSecond) {
  if (bitsPerSecond <= 0) return;
  bits_ = bitsPerSecond;
  charNs_ = (Ns{10'000'000'000} + bitsPerSecond / 2) / bitsPerSecond;
}

void Wire::Forget(Ns now) {
  while (!runs_.empty() && runs_.front().end <= now) runs_.pop_front();
}

int Wire::Queued(Ns now) const {
  Ns left = 0;
  for (const Run& r : runs_) {
    if (r.end <= now) continue;
    left += std::min<Ns>(r.count, (r.end - now + r.charNs - 1) / r.charNs);
  }
  return static_cast<int>(std::min<Ns>(left, Ns{1} << 30));
}

Wire::Ns Wire::DownTo(int left) const {
  for (auto r = runs_.rbegin(); r != runs_.rend(); ++r) {
    if (left < r->count) return r->end - Ns{left} * r->charNs;
    left -= r->count;
  }
  return runs_.empty() ? idleAt_
                       : runs_.front().end - Ns{runs_.front().count} * runs_.front().charNs;
}

int Wire::Room(Ns now) const {
  if (!timed_) return kBufferChars;
  return std::max(0, kBufferChars - Queued(now));
}

Wire::Ns Wire::RoomAt(Ns now) const {
  if (Room(now) > 0) return now;
  // The oldest character still on its way frees the first place as it leaves.
  for (const Run& r : runs_) {
    if (r.end <= now) continue;
    const Ns remaining = std::min<Ns>(r.count, (r.end - now + r.charNs - 1) / r.charNs);
    return r.end - (remaining - 1) * r.charNs;
  }
  return now;
}

void Wire::Write(Ns now, int n) {
  if (n <= 0) return;
  driverMost_ += n;
  Forget(now);
  if (!timed_) {
    // The margin for the driver's word counts from the last character.
    idleAt_ = std::max(idleAt_, now);
    return;
  }
  // A late writer leaves the line idle; an early one queues behind.
  const Ns start = std::max(now, idleAt_);
  const Ns end = start + Ns{n} * charNs_;
  if (!runs_.empty() && runs_.back().end == start && runs_.back().charNs == charNs_) {
    runs_.back().end = end;
    runs_.back().count += n;
  } else {
    runs_.push_back({end, charNs_, n});
  }
  idleAt_ = end;
}

void Wire::Discard(Ns now) {
  Forget(now);
  if (runs_.empty()) return;
  const Run first = runs_.front();
  const Ns start = first.end - Ns{first.count} * first.charNs;
  // The character begun last before `now` ends at `end`.
  const Ns begun = now > start ? (now - start + first.charNs - 1) / first.charNs : 0;
  const Ns end = start + begun * first.charNs;
  runs_.clear();
  refilling_ = false;
  if (end > now) runs_.push_back({end, first.charNs, 1});
  idleAt_ = std::max(end, now);
}

int Wire::Pending(Ns now, const Report& driver) {
  Forget(now);
  int pending = Queued(now);
  const int driverQueued = DriverQueued(driver);
  if (driverQueued > pending) {
    if (Caught(now))
      queueBelieved_ = false;
    else
      pending = driverQueued;
  }
  if (pending == 0 && emptyBelieved_ && driver.empty == 0) {
    if (Caught(now))
      emptyBelieved_ = false;
    else
      pending = 1;
  }
  return pending;
}

Wire::TxCheck Wire::TxEmpty(Ns now, const Report& driver) {
  Forget(now);
  const int queued = Queued(now);
  if (refilling_ && queued >= kFifoChars) refilling_ = false;
  if (!refilling_ && queued > kRefillAt) {
    const Ns at = DownTo(kRefillAt);
    return {false, at, idleAt_ - at};
  }
  // The model's transmitter takes it; a driver that holds more than the
  // model has on the line is behind it (a slow far end, a UART whose clock
  // runs slow): its queue holds the next character back a while.
  const int driverQueued = DriverQueued(driver);
  if (driverQueued > queued) {
    if (!Caught(now)) {
      const Ns wait = Ns{driverQueued - queued} * charNs_;
      return {false, std::min(now + wait, idleAt_ + kDriverMarginNs), kNoHurry};
    }
    queueBelieved_ = false;
  }
  refilling_ = true;
  return {true, now, 0};
}

}  // namespace molta
