// The pump on virtual time: which event goes out when, given the model of
// the wire, what the reads find, the program's writes and asks, handlers
// that close the port or sit in a nested loop, and a descriptor that fills,
// fails or hangs up. A fake line plays the descriptor, the timer and the
// event loop; nothing here touches a real one.
#include "pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace molta {
namespace {

using Ns = Wire::Ns;
constexpr Ns kMs = 1'000'000;
constexpr Ns kCharNs2400 = 4'166'667;

// The descriptor, the timer, the watches and the event loop, on a clock that
// moves only when the loop waits or a handler pauses.
class FakeLine final : public Pump::Io {
 public:
  Ns now = 1'000 * kMs;
  int waiting = 0;  // received, not yet read
  bool hungUp = false;
  int waitingErr = 0;        // FIONREAD fails with this
  int kernelRoom = INT_MAX;  // characters the descriptor takes before EAGAIN
  int failWith = 0;          // every write fails with this errno
  int failNext = 0;          // the next so many writes fail with EPROTO
  bool armFails = false;
  std::string written;  // what the descriptor took, in order
  int writeCalls = 0;
  int wakeups = 0;
  int fineArms = 0;  // wake-ups asked of the timer to the nanosecond, not yet due
  bool rxWatched = false, roomWatched = false;
  std::optional<Ns> timer, coarse;
  std::function<void(int)> onRx;
  std::function<void()> onTx;
  std::vector<std::string> log;
  Pump pump{*this};

  // What the device does at a time: sends, reads, and so on.
  void At(Ns t, std::function<void()> what) { events_.emplace(t, std::move(what)); }

  // Takes what was received, as the engine's handler takes it all.
  int ReadAll() { return std::exchange(waiting, 0); }
  // A handler's pause: time goes on, the device's events with it, and no
  // wake-up comes (the thread sleeps).
  void Pause(Ns ns) { Advance(now + ns); }

  // The event loop until `until`: the pump is woken by what it watches and
  // by its timers, and the clock jumps to the next thing due.
  void RunUntil(Ns until) {
    for (int spins = 0;; ++spins) {
      ASSERT_LT(spins, 1'000'000) << "the loop never went quiet";
      Advance(now);
      if (rxWatched && (waiting > 0 || hungUp || waitingErr)) {
        Wake(true);
        continue;
      }
      if (roomWatched && Writable()) {
        Wake(false);
        continue;
      }
      Ns next = until;
      if (timer) next = std::min(next, std::max(*timer, now));
      if (coarse) next = std::min(next, std::max(*coarse, now));
      if (!events_.empty()) next = std::min(next, std::max(events_.begin()->first, now));
      if (next >= until && !(timer && *timer <= until) && !(coarse && *coarse <= until)) {
        Advance(std::max(now, until));
        return;
      }
      Advance(next);
      if (timer && *timer <= now) {
        timer.reset();
        Wake(false);
      } else if (coarse && *coarse <= now) {
        coarse.reset();
        Wake(false);
      }
    }
  }
  void RunFor(Ns ns) { RunUntil(now + ns); }

  // Pump::Io
  Ns Now() override { return now; }
  int Waiting() override { return waitingErr ? -waitingErr : waiting; }
  bool HungUp() override { return hungUp; }
  int DriverQueued() override { return -1; }
  int TransmitterEmpty() override { return -1; }
  // As a pty's: writable while it has room for a buffer of 256.
  bool Writable() override { return kernelRoom >= 256; }
  long Write(const char* data, std::size_t n) override {
    ++writeCalls;
    if (failWith) return -failWith;
    if (failNext > 0) {
      --failNext;
      return -EPROTO;
    }
    if (kernelRoom <= 0) return -EAGAIN;
    const std::size_t taken = std::min<std::size_t>(n, static_cast<std::size_t>(kernelRoom));
    written.append(data, taken);
    if (kernelRoom != INT_MAX) kernelRoom -= static_cast<int>(taken);
    return static_cast<long>(taken);
  }
  void RaiseRx(int count) override {
    if (onRx) {
      onRx(count);
    } else {
      log.push_back("rx:" + std::to_string(ReadAll()));
    }
  }
  void RaiseTx() override {
    if (onTx) {
      onTx();
    } else {
      log.push_back("tx");
    }
  }
  bool Arm(Ns at) override {
    if (armFails) return false;
    fineArms += at > now;
    timer = at;
    return true;
  }
  void ArmCoarse(Ns at) override {
    const Ns in = std::max<Ns>(at - now, 0);
    coarse = now + (in + kMs - 1) / kMs * kMs;
  }
  void Disarm() override {
    timer.reset();
    coarse.reset();
  }
  void Watch(bool rx, bool room) override {
    rxWatched = rx;
    roomWatched = room;
  }
  bool Nested() override { return nested; }
  bool nested = false;  // a handler's nested event loop runs

 private:
  void Wake(bool rx) {
    ++wakeups;
    pump.Wake(rx);
  }
  void Advance(Ns to) {
    while (!events_.empty() && events_.begin()->first <= to) {
      auto e = events_.begin();
      now = std::max(now, e->first);
      auto what = std::move(e->second);
      events_.erase(e);
      what();
    }
    now = std::max(now, to);
  }
  std::multimap<Ns, std::function<void()>> events_;
};

// A handler's write, as the engine makes it: the result not looked at.
void Put(FakeLine& line, const std::string& s) {
  line.pump.Write(s.data(), s.size());
}

// --- Rounds ---------------------------------------------------------------

// Received characters come before the transmit-empty in a round, each kind
// once; what happens while a handler writes and pauses (characters arrive,
// the output runs empty) comes in the next round, once.
TEST(Pump, ReceivedComesBeforeTransmitEmptyEachOnceARound) {
  struct Case {
    const char* name;
    int waiting;  // received before the first wake-up
    bool pauseInRx, pauseInTx;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"both due at one wake-up", 1, false, false, {"rx:1", "tx"}},
      {"OnRxChar writes and pauses", 1, true, false, {"rx:1", "tx", "rx:3"}},
      {"OnTxEmpty writes and pauses", 0, false, true, {"tx", "rx:3", "tx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, false, false);
    bool first = true;
    auto writeAndPause = [&] {
      if (!std::exchange(first, false)) return;
      Put(line, "#");
      line.At(line.now + 10 * kMs, [&] { line.waiting += 3; });
      line.Pause(100 * kMs);
    };
    line.onRx = [&](int) {
      line.log.push_back("rx:" + std::to_string(line.ReadAll()));
      if (c.pauseInRx) writeAndPause();
    };
    line.onTx = [&] {
      line.log.push_back("tx");
      if (c.pauseInTx) writeAndPause();
    };
    Put(line, "a");
    line.waiting = c.waiting;
    line.RunFor(1000 * kMs);
    EXPECT_EQ(line.log, c.expected);
  }
}

// A tick of a port whose device does not answer writes one character; its
// transmit-empty is handed over when the tick's handler returns, so the
// port wakes once a tick. Handed over early only what is due: not while
// rounds run, nor before the line takes the next character, nor after a
// loss.
TEST(Pump, WhatATickMadeDueIsHandedOverInItsWakeUp) {
  struct Case {
    const char* name;
    int written;  // by the tick, at 2400 bit/s
    bool lost;
    std::vector<std::string> atOnce;  // when the handler has returned
    int wakeups;                      // of the loop, for what is left
  };
  const Case cases[] = {
      {"one character: its transmit-empty at once", 1, false, {"tx"}, 0},
      {"a reset command: when the line has taken it", 20, false, {}, 1},
      {"a device lost: at the loop's wake-up, as before", 1, true, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, true, false);
    Put(line, std::string(static_cast<std::size_t>(c.written), '|'));
    if (c.lost) line.pump.Failed("write", EIO);
    line.pump.HandOverDue();
    EXPECT_EQ(line.log, c.atOnce);
    if (!c.atOnce.empty()) {
      EXPECT_FALSE(line.timer) << "a wake-up left armed for it";
    }
    line.RunFor(1000 * kMs);
    EXPECT_EQ(line.log, std::vector<std::string>{"tx"});
    EXPECT_EQ(line.wakeups, c.wakeups);
  }
  // From inside a round, nothing: the running rounds look for it themselves.
  FakeLine line;
  line.pump.Open(line.now, 2400, true, false);
  int sent = 0;
  line.onTx = [&] {
    line.log.push_back("tx");
    if (sent++ < 3) Put(line, "M");
    line.pump.HandOverDue();
    EXPECT_EQ(line.log.size(), static_cast<std::size_t>(sent)) << "a round inside a round";
  };
  Put(line, "M");
  line.RunFor(1000 * kMs);
  EXPECT_EQ(line.log.size(), 4u);
}

// One wake-up hands over a FIFO's worth of transmit-empties at most, on a
// line of no time too, so the event loop turns between; at the line's pace
// a stream wakes about twenty times a second at 2400 bit/s, on the event
// loop's millisecond timer (a refill leaves the line four characters, and
// a timerfd costs two system calls a wake-up), the line never idle, and
// while it runs received characters wait for its wake-ups (no watch of
// their own).
TEST(Pump, AWakeUpHandsOverAFifosWorthAtMost) {
  struct Case {
    const char* name;
    bool timed;
    int chars;
  };
  for (const Case& c : {Case{"a line of no time", false, 10'000}, Case{"2400 bit/s", true, 2400}}) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, c.timed, false);
    int sent = 0, lastWakeup = -1, inWakeup = 0, most = 0;
    bool rxWatchedInStream = false;
    Ns firstAt = 0, lastAt = 0;
    line.onTx = [&] {
      if (!firstAt) firstAt = line.now;
      lastAt = line.now;
      if (line.wakeups != lastWakeup) {
        lastWakeup = line.wakeups;
        inWakeup = 0;
      }
      most = std::max(most, ++inWakeup);
      if (sent == c.chars) return;
      ++sent;
      Put(line, "K");
      if (sent > 100) rxWatchedInStream |= line.rxWatched;
    };
    Put(line, "M");
    line.RunFor(60'000 * kMs);
    EXPECT_EQ(sent, c.chars);
    EXPECT_LE(most, Wire::kFifoChars);
    if (!c.timed) {
      EXPECT_LE(line.wakeups, c.chars / Wire::kFifoChars + 3);
      continue;
    }
    EXPECT_EQ(line.written.size(), static_cast<std::size_t>(c.chars + 1));
    EXPECT_LE(line.wakeups, c.chars / (Wire::kFifoChars - Wire::kRefillAt) + 3);
    EXPECT_EQ(line.fineArms, 0) << "a refill on the timerfd";
    // The line never waited: the last character went while the ones before
    // it were still on the wire.
    EXPECT_LE(lastAt - firstAt, (c.chars - Wire::kRefillAt) * kCharNs2400);
    EXPECT_FALSE(rxWatchedInStream) << "a wake-up of its own for received characters";
    EXPECT_TRUE(line.rxWatched) << "an idle line must watch for received characters";
  }
}

// What the transmit-empty handlers of one wake-up write goes to the
// descriptor in one write at its end, in order, and before anything written
// after it: a tick's write, the close, a speed change, a question about
// what the line holds, and a write from a nested event loop (a modal
// dialog), which goes at once.
TEST(Pump, AWakeUpsCharactersGoInOneWriteInOrder) {
  enum class After { Nothing, Tick, Close, Speed, Pending, Nested };
  struct Case {
    const char* name;
    After after;  // what happens once the stream's 200th character is written
  };
  const Case cases[] = {{"a stream alone", After::Nothing},
                        {"a tick writes between two wake-ups", After::Tick},
                        {"the handler closes the port", After::Close},
                        {"the handler changes the speed", After::Speed},
                        {"the handler asks what the line holds", After::Pending},
                        {"the handler runs a nested loop that writes", After::Nested}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, true, false);
    std::string stream;
    for (int i = 0; i < 480; ++i) stream += static_cast<char>('A' + i % 26);
    std::size_t next = 0;
    std::string expected;
    int wakeupsWriting = 0, lastWakeup = -1;
    line.onTx = [&] {
      if (next == stream.size()) return;
      if (line.wakeups != lastWakeup) ++wakeupsWriting, lastWakeup = line.wakeups;
      ASSERT_EQ(line.pump.Write(&stream[next], 1).taken, 1u);
      expected += stream[next++];
      if (next != 200) return;
      switch (c.after) {
        case After::Nothing:
          break;
        case After::Tick:
          line.At(line.now + kMs, [&] {
            Put(line, "|");
            expected += '|';
          });
          break;
        case After::Close:
          line.pump.Close();
          EXPECT_EQ(line.written, expected) << "a character held past the close";
          break;
        case After::Speed:
          line.pump.WriteHeldNow();
          EXPECT_EQ(line.written, expected) << "a character held past the speed change";
          line.pump.SetSpeed(2400);
          break;
        case After::Pending:
          EXPECT_GT(line.pump.Pending(), 0);
          EXPECT_EQ(line.written, expected) << "a character held past the question";
          break;
        case After::Nested:
          line.nested = true;
          Put(line, "!");
          expected += '!';
          EXPECT_EQ(line.written, expected) << "a nested loop's write waited or went first";
          line.nested = false;
          break;
      }
    };
    Put(line, "M");
    expected = "M";
    const int calls = line.writeCalls;
    line.RunFor(10'000 * kMs);
    EXPECT_EQ(line.written, expected);
    if (c.after == After::Close) {
      EXPECT_EQ(next, 200u);
      continue;
    }
    EXPECT_EQ(next, stream.size());
    // One write a wake-up, and one for each write outside the rounds.
    const int outside = c.after == After::Tick || c.after == After::Nested ? 1 : 0;
    EXPECT_LE(line.writeCalls - calls, wakeupsWriting + outside + 1);
    EXPECT_GE(next / static_cast<std::size_t>(wakeupsWriting),
              static_cast<std::size_t>(Wire::kFifoChars - Wire::kRefillAt - 1));
  }
}

// Characters held for the end of the wake-up are taken: none is lost or
// sent twice when the descriptor takes only part of them (its buffer full),
// nor when their write fails a few times (EPROTO from a dying USB link)
// and then works. Meanwhile nothing new is taken, a write meets the
// failure, and the loop neither spins nor stops.
TEST(Pump, HeldCharactersAreNeitherLostNorSentTwice) {
  struct Case {
    const char* name;
    int kernelRoom;  // when the 100th character is written; freed 200 ms on
    int failNext;    // the writes that then fail
  };
  const Case cases[] = {{"the descriptor takes part", 5, 0},
                        {"the descriptor takes none", 0, 0},
                        {"their write fails once", INT_MAX, 1},
                        {"their write fails three times", INT_MAX, Pump::kLastingFailures - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, true, false);
    std::string stream;
    for (int i = 0; i < 480; ++i) stream += static_cast<char>('a' + i % 26);
    std::size_t next = 0;
    int raised = 0;
    line.onTx = [&] {
      if (next == stream.size()) return;
      const Pump::Written w = line.pump.Write(&stream[next], 1);
      raised += w.err != 0;
      next += w.taken;
      if (next != 100 || !w.taken) return;
      line.failNext = c.failNext;
      if (c.kernelRoom == INT_MAX) return;
      line.kernelRoom = c.kernelRoom;
      line.At(line.now + 200 * kMs, [&] { line.kernelRoom = INT_MAX; });
    };
    Put(line, "M");
    const int wakeups = line.wakeups;
    line.RunFor(20'000 * kMs);
    EXPECT_EQ(line.written, "M" + stream);
    EXPECT_EQ(next, stream.size());
    // Each failure met by a write, at most: the operator hears of it.
    EXPECT_GE(raised, c.failNext ? 1 : 0);
    EXPECT_LE(raised, c.failNext);
    EXPECT_FALSE(line.pump.Lost());
    EXPECT_LE(line.wakeups - wakeups, 480 / (Wire::kFifoChars - Wire::kRefillAt) + 12)
        << "the loop spun while the characters waited";
  }
}

// A handler that closes the port ends the rounds: no event after it, no
// timer, no watch, whatever the device does next.
TEST(Pump, ACloseInsideAHandlerEndsTheRounds) {
  for (const bool inRx : {true, false}) {
    SCOPED_TRACE(inRx ? "in OnRxChar" : "in OnTxEmpty");
    FakeLine line;
    line.pump.Open(line.now, 2400, true, false);
    line.onRx = [&](int) {
      line.log.push_back("rx:" + std::to_string(line.ReadAll()));
      if (inRx) line.pump.Close();
    };
    line.onTx = [&] {
      line.log.push_back("tx");
      if (!inRx) line.pump.Close();
    };
    Put(line, "a");
    line.waiting = 1;
    line.At(line.now + 50 * kMs, [&] { line.waiting += 5; });
    line.RunFor(1000 * kMs);
    const std::vector<std::string> expected =
        inRx ? std::vector<std::string>{"rx:1"} : std::vector<std::string>{"rx:1", "tx"};
    EXPECT_EQ(line.log, expected);
    EXPECT_FALSE(line.timer || line.coarse || line.rxWatched || line.roomWatched);
    EXPECT_FALSE(line.pump.IsOpen());
  }
}

// A handler that runs a nested event loop (a modal dialog) is not entered
// again, and the loop does not spin on what waits meanwhile (received
// characters, a transmit-empty owed): the rounds go on after the handler.
TEST(Pump, ANestedLoopHoldsTheRoundsWithoutSpinning) {
  FakeLine line;
  line.pump.Open(line.now, 2400, false, false);
  int depth = 0, most = 0, wakeupsInside = 0;
  bool first = true;
  line.onRx = [&](int) {
    most = std::max(most, ++depth);
    line.log.push_back("rx:" + std::to_string(line.ReadAll()));
    if (std::exchange(first, false)) {
      Put(line, "#");
      line.At(line.now + 10 * kMs, [&] { line.waiting += 1; });
      const int before = line.wakeups;
      line.RunFor(300 * kMs);
      wakeupsInside = line.wakeups - before;
    }
    --depth;
  };
  line.waiting = 1;
  line.RunFor(1000 * kMs);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(line.log, (std::vector<std::string>{"rx:1", "tx", "rx:1"}));
  EXPECT_LE(wakeupsInside, 2) << "the nested loop spun";
}

// A transmit-empty asked for again (nothing written) comes right after the
// next received characters, in their round, or when the time asked for is
// up; not before either.
TEST(Pump, AskedAgainComesAfterReceivedOrInTime) {
  struct Case {
    const char* name;
    Ns rxAfter;  // 0: nothing comes
    Ns txAfter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"after received", 200 * kMs, 200 * kMs, {"tx", "rx:1", "tx"}},
      {"in time", 0, 1000 * kMs, {"tx", "tx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, true, false);
    Ns askedAt = 0, cameAt = 0;
    line.onTx = [&] {
      line.log.push_back("tx");
      if (askedAt == 0) {
        askedAt = line.now;
        line.pump.AskTxAgain(line.now + 1000 * kMs);
        if (c.rxAfter) line.At(line.now + c.rxAfter, [&] { line.waiting = 1; });
      } else {
        cameAt = line.now;
      }
    };
    Put(line, "a");
    line.RunFor(5000 * kMs);
    EXPECT_EQ(line.log, c.expected);
    EXPECT_EQ(cameAt - askedAt, c.txAfter);
  }
}

// An exception out of a handler reaches no event loop, and the
// transmit-empty owed still comes.
TEST(Pump, AHandlerThatThrowsLosesNoTransmitEmpty) {
  FakeLine line;
  line.pump.Open(line.now, 2400, false, false);
  bool thrown = false;
  line.onRx = [&](int) {
    line.log.push_back("rx:" + std::to_string(line.ReadAll()));
    if (!std::exchange(thrown, true)) throw std::runtime_error("handler failed");
  };
  Put(line, "a");
  line.waiting = 1;
  line.RunFor(100 * kMs);
  EXPECT_EQ(line.log, (std::vector<std::string>{"rx:1", "tx"}));
}

// --- Writes ------------------------------------------------------------------

// What the buffer cannot take is refused at once: the model's 4,096
// characters (no system call for what is refused), or the kernel's when it
// says EAGAIN (one call each); a string takes what fits, in order. The
// transmit-empty owed waits for room, never a sleep.
TEST(Pump, WhatTheBufferCannotTakeIsRefusedAtOnce) {
  struct Case {
    const char* name;
    bool timed;
    bool keepsNoPace;
    int kernelRoom;
    std::size_t taken;    // of the first 6,000 characters
    int callsPerRefusal;  // write() calls a refused preamble costs
  };
  for (const Case& c :
       {Case{"the model's buffer", true, true, INT_MAX, 4096, 0},
        Case{"the kernel's buffer", false, true, 1000, 1000, 1},
        Case{"a driver's buffer smaller than the model's", true, false, 1000, 1000, 1}}) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.kernelRoom = c.kernelRoom;
    line.pump.Open(line.now, 2400, c.timed, c.keepsNoPace);
    std::string text;
    for (int i = 0; i < 6000; ++i) text += static_cast<char>('a' + i % 26);
    const Ns t0 = line.now;
    const Pump::Written w = line.pump.Write(text.data(), text.size());
    EXPECT_EQ(w.taken, c.taken);
    EXPECT_EQ(w.err, 0);
    EXPECT_EQ(line.written, text.substr(0, c.taken));
    // A babble's preambles, thousands of them: each refused at once.
    const int calls = line.writeCalls;
    for (int i = 0; i < 2048; ++i) EXPECT_EQ(line.pump.Write("||||||||", 8).taken, 0u);
    EXPECT_EQ(line.writeCalls - calls, 2048 * c.callsPerRefusal);
    EXPECT_EQ(line.now, t0) << "a write waited";

    // The transmit-empty comes once the port takes the next character.
    line.RunFor(100 * kMs);
    EXPECT_TRUE(line.log.empty()) << "a transmit-empty while the buffer is full";
    if (!c.timed) {
      EXPECT_TRUE(line.roomWatched) << "nothing to wake the pump when room comes";
    }
    if (c.kernelRoom != INT_MAX) {
      // The kernel's buffer stays full past the model's own time for it.
      line.At(line.now + 10'000 * kMs, [&] { line.kernelRoom = 4096; });
      line.RunFor(9'800 * kMs);
      EXPECT_TRUE(line.log.empty()) << "a transmit-empty while the kernel's buffer is full";
    }
    line.RunFor(20'000 * kMs);
    ASSERT_EQ(line.log, std::vector<std::string>{"tx"});
    const std::size_t before = line.written.size();
    EXPECT_EQ(line.pump.Write("!", 1).taken, 1u);
    EXPECT_EQ(line.written.substr(before), "!");
  }
}

// A stream's character is never refused: a transmit-empty comes only when
// the port takes the next one, on a port with no pace of its own whose far
// end reads slowly, after a babble filled it, at the pace kept or not.
TEST(Pump, AStreamCharacterIsNeverRefused) {
  for (const bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "paced" : "a line of no time");
    FakeLine line;
    line.kernelRoom = 3000;
    line.pump.Open(line.now, 9600, timed, true);
    // The far end reads 40 characters every 50 ms, slower than the line.
    std::function<void()> read = [&] {
      line.kernelRoom += 40;
      line.At(line.now + 50 * kMs, read);
    };
    line.At(line.now + 50 * kMs, read);
    // A babble first: 28 characters written for each of 500 received.
    line.onRx = [&](int) {
      for (int n = line.ReadAll(); n > 0; --n) Put(line, std::string(28, '|'));
    };
    line.waiting = 500;
    line.RunFor(10 * kMs);
    const std::size_t streamFrom = line.written.size();
    std::string stream;
    for (int i = 0; i < 10'000; ++i) stream += static_cast<char>('A' + i % 26);
    std::size_t next = 0;
    int refused = 0;
    line.onTx = [&] {
      if (next == stream.size()) return;
      refused += line.pump.Write(&stream[next], 1).taken == 0;
      ++next;  // whatever the write said, so that a refusal shows
    };
    line.pump.Write("", 0);  // as a write that was refused whole: owed
    line.RunFor(60'000 * kMs);
    EXPECT_EQ(next, stream.size());
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(line.written.substr(streamFrom) == stream);
  }
}

// A failed write takes its characters' time on the model all the same: the
// line reports them pending, and the transmit-empty after a failure comes at
// the line's pace, not at once.
TEST(Pump, AFailedWriteTakesItsTime) {
  FakeLine line;
  line.pump.Open(line.now, 2400, true, false);
  line.failWith = EPROTO;
  const Pump::Written w = line.pump.Write("RESET\r", 6);
  EXPECT_EQ(w.err, EPROTO);
  EXPECT_EQ(w.taken, 0u);
  EXPECT_FALSE(line.pump.Lost()) << "one failure is not a loss";
  EXPECT_EQ(line.pump.Pending(), 6);
  // Transmit-empty once four are left on the line, two characters' time on
  // (on the loop's millisecond timer: up to one late).
  line.RunFor(kCharNs2400);
  EXPECT_TRUE(line.log.empty()) << "transmit-empty at once after a failure";
  line.RunFor(kCharNs2400 + kMs);
  EXPECT_EQ(line.log, std::vector<std::string>{"tx"});
  line.RunFor(4 * kCharNs2400);
  EXPECT_EQ(line.pump.Pending(), 0);
  // A write that works again starts the count of failures afresh.
  line.failWith = 0;
  Put(line, "x");
  line.failWith = EPROTO;
  for (int i = 1; i < Pump::kLastingFailures; ++i) Put(line, "x");
  EXPECT_FALSE(line.pump.Lost());
  Put(line, "x");
  EXPECT_TRUE(line.pump.Lost());
}

// A write that keeps failing is a device lost: no busy loop (a fault once:
// the failed character took no time, transmit-empty was ready at once, the
// engine wrote it again, a core at 100 %), one error named once, and the
// port then behaves as after a hang-up. A device gone (EIO) is lost at once.
TEST(Pump, AWriteThatKeepsFailingIsALoss) {
  struct Case {
    const char* name;
    bool timed;
    int err;
    int writes;  // failed before the loss
  };
  const Case cases[] = {
      {"paced, EPROTO", true, EPROTO, Pump::kLastingFailures},
      {"a line of no time, EINVAL", false, EINVAL, Pump::kLastingFailures},
      {"EIO: gone", true, EIO, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, c.timed, true);
    line.failWith = c.err;
    std::vector<int> errors;
    line.onTx = [&] {
      const Pump::Written w = line.pump.Write("k", 1);
      if (w.err) errors.push_back(w.err);
    };
    const Pump::Written w = line.pump.Write("a", 1);
    errors.push_back(w.err);
    line.RunFor(10'000 * kMs);
    EXPECT_TRUE(line.pump.Lost());
    EXPECT_EQ(std::string(line.pump.LostBy().op), "write");
    EXPECT_EQ(line.pump.LostBy().err, c.err);
    EXPECT_EQ(line.writeCalls, c.writes);
    // The first write raised, and the write that found the port lost: one
    // error named. (A transmit-empty handler's failed characters are
    // written again, and the next write raises their failure.)
    EXPECT_GE(errors.size(), 2u);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), c.err),
              static_cast<std::ptrdiff_t>(errors.size()));
    EXPECT_LE(line.wakeups, 3) << "woken again and again by a failing write";
    EXPECT_FALSE(line.timer || line.coarse || line.rxWatched || line.roomWatched);
    EXPECT_EQ(line.pump.Pending(), 0);
    EXPECT_EQ(line.pump.Write("b", 1).err, c.err) << "a lost port takes a write";
  }
}

// --- The device and the timer --------------------------------------------

// A device that vanishes (FIONREAD fails, or the line hangs up) stops the
// watching for good; a transmit-empty still owed is handed over once, so
// that the program's next write meets the loss.
TEST(Pump, ADeviceThatVanishesStopsTheWatching) {
  struct Case {
    const char* name;
    int waitingErr;
    bool hungUp;
  };
  for (const Case& c : {Case{"FIONREAD fails", EIO, false}, Case{"hung up", 0, true}}) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    line.pump.Open(line.now, 2400, true, false);
    Put(line, "a");
    line.RunFor(10 * kMs);
    ASSERT_EQ(line.log, std::vector<std::string>{"tx"});
    Put(line, "b");
    line.waitingErr = c.waitingErr;
    line.hungUp = c.hungUp;
    const int before = line.wakeups;
    line.RunFor(10'000 * kMs);
    EXPECT_EQ(line.log, (std::vector<std::string>{"tx", "tx"}));
    EXPECT_LE(line.wakeups - before, 3);
    EXPECT_TRUE(line.pump.Lost());
    EXPECT_EQ(std::string(line.pump.LostBy().op), "read");
    EXPECT_EQ(line.pump.LostBy().err, EIO);
    EXPECT_FALSE(line.timer || line.coarse || line.rxWatched || line.roomWatched);
  }
}

// A timer that cannot be armed does not drop the wake-up it was for: a
// coarser one takes over, late by less than a millisecond, and a paced
// stream keeps the line busy.
TEST(Pump, ATimerThatCannotBeArmedFallsBack) {
  FakeLine line;
  line.armFails = true;
  line.pump.Open(line.now, 2400, true, false);
  int sent = 0;
  Ns lastAt = 0;
  line.onTx = [&] {
    if (sent == 480) return;
    ++sent;
    lastAt = line.now;
    Put(line, "K");
  };
  const Ns t0 = line.now;
  Put(line, "M");
  line.RunFor(10'000 * kMs);
  EXPECT_EQ(line.written.size(), 481u);
  EXPECT_FALSE(line.timer);
  // The last character went when four were left on the line, never idle
  // (a FIFO's worth went at once): each wake-up less than 1 ms late, caught
  // up by the model.
  EXPECT_LE(lastAt - t0, (481 - Wire::kFifoChars + Wire::kRefillAt) * kCharNs2400 + kMs);
}

}  // namespace
}  // namespace molta
