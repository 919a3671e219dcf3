// Wire: the serial line as MOLTA keeps it, from the characters it hands over.
//
// How it works. Every port, a pseudo-terminal, an on-board UART or a USB
// adapter, is paced by this model, not by what its driver says: a USB
// adapter's chip keeps a buffer that no ioctl sees for long, some drivers
// never report the transmitter empty, and a pseudo-terminal keeps no pace
// at all. The model is a plain UART at the speed in force: each character
// takes 10 bits on the wire (start, 8 data, stop) after the one before it,
// at the speed in force when it was handed over.
//
//   - The transmit buffer holds kBufferChars, as a UART driver's does: the
//     port takes no more than Room() and a write beyond it waits, so the
//     wire time owed never exceeds one full buffer (17 s at 2400 bit/s).
//   - Transmit empty comes when no more than kRefillAt characters are left
//     on the wire (a FIFO's trigger level: a program woken a little late
//     still finds the line busy, so it never idles between characters);
//     and then, like a 16550's FIFO, the transmitter takes characters back
//     to back until kFifoChars are waiting, so a stream wakes its program
//     once per FIFO's worth, not once per character.
//   - What the driver reports (its queue, TIOCOUTQ, and its transmitter,
//     TIOCSERGETLSR's TEMT) may lengthen a wait, never shorten it, and only
//     until the model's line has been idle for kDriverMarginNs: a driver
//     still saying "not empty" then is not believed again until Reset().
//     A driver whose queue ever holds more than it could (what it said
//     last time plus what was handed over since) counts something other
//     than characters, and its queue is not believed again until Reset():
//     cdc_acm counts every write still in a USB transfer as a whole
//     transfer buffer (1280 characters at full speed), so one character in
//     flight would otherwise hold the stream for up to a second.
//
// Times are nanoseconds of a steady clock, given by the caller; the model
// reads no clock and makes no system call, so it is tested on virtual time.
// A late look at it is caught up: the next character's time comes from the
// model, not from when its caller woke.
//
// Not thread-safe; owned by one port.
#pragma once

#include <cstdint>
#include <deque>

namespace molta {

class Wire {
 public:
  using Ns = std::int64_t;

  static constexpr int kBufferChars = 4096;  // a UART driver's transmit buffer
  static constexpr int kFifoChars = 16;      // waiting on the line at most after a refill
  static constexpr int kRefillAt = 4;        // transmit empty with this many left
  static constexpr Ns kDriverMarginNs = 1'000'000'000;
  static constexpr Ns kNoHurry = Ns{1} << 62;

  // What the driver says of its output. -1: it was not asked, or will not say.
  struct Report {
    int queued = -1;  // characters in its queue (TIOCOUTQ)
    int empty = -1;   // its transmitter is empty (TEMT): 1 yes, 0 no
  };

  // A transmit-empty check: ready now, or when to look again.
  struct TxCheck {
    bool ready = false;
    Ns lookAt = 0;
    // How late that look may come with the line still busy: the wire time
    // left at lookAt (a refill's kRefillAt characters), or kNoHurry when
    // the wait is on the driver.
    Ns slack = 0;
  };

  // A new line, empty at `now`. `timed` off: a line of no time at all (a
  // pseudo-terminal whose pace is not kept, for the demo and tests), where
  // characters leave as they are handed over and only the driver's word
  // can hold a wait. The speed stays as it was set.
  void Reset(Ns now, bool timed);
  bool Timed() const { return timed_; }

  // Line speed for the characters handed over from now on; earlier ones
  // keep theirs.
  void SetSpeed(int bitsPerSecond);
  int Speed() const { return bits_; }
  // One character's time on the wire at the speed in force.
  Ns CharNs() const { return charNs_; }

  // Characters the buffer takes at `now`.
  int Room(Ns now) const;
  // When the buffer takes one more character: `now` if it does already.
  Ns RoomAt(Ns now) const;
  // `n` characters handed over at `now`, behind everything before them.
  void Write(Ns now, int n);

  // Drops every character handed over that has not begun to leave by
  // `now` (a flushed driver queue); the one on the wire finishes.
  void Discard(Ns now);

  // Characters handed over and not yet off the wire at `now`.
  int Queued(Ns now) const;
  // When the last character handed over leaves the wire; at or before
  // `now` once the line is empty.
  Ns IdleAt() const { return idleAt_; }

  // Characters still on their way at `now`: the model's count, lengthened
  // by the driver's report while it is believed. 0 means the line is empty.
  int Pending(Ns now, const Report& driver);

  // Whether the transmitter takes the next character at `now`. Ready when
  // no more than kRefillAt characters are left on the wire, then again for
  // each character handed over until kFifoChars are waiting; the driver's
  // queue may hold it longer (while believed). Not ready: look again at
  // lookAt.
  TxCheck TxEmpty(Ns now, const Report& driver);

  // Whether the driver's queue and transmitter reports are still believed.
  bool QueueBelieved() const { return queueBelieved_; }
  bool EmptyBelieved() const { return emptyBelieved_; }

 private:
  // Characters back to back on the wire, the last leaving at `end`.
  struct Run {
    Ns end;
    Ns charNs;
    int count;
  };
  void Forget(Ns now);
  // When all but the last `left` characters handed over are off the wire.
  Ns DownTo(int left) const;
  bool Caught(Ns now) const { return now >= idleAt_ + kDriverMarginNs; }

  bool timed_ = true;
  int bits_ = 2400;
  Ns charNs_ = 4'166'667;
  Ns idleAt_ = 0;
  std::deque<Run> runs_;    // oldest first; none once the line is empty
  bool refilling_ = false;  // taking characters back to back into the FIFO
  bool queueBelieved_ = true;
  bool emptyBelieved_ = true;
  // The most the driver's queue can hold: its last report, plus every
  // character handed over since; anything before its first report.
  static constexpr long long kNoBound = 1LL << 40;
  long long driverMost_ = kNoBound;
  // The driver's queue while it is believed, else -1.
  int DriverQueued(const Report& driver);
};

}  // namespace molta
