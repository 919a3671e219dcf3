// The model of the wire on virtual time: a whole stream through each kind of
// port as its driver really reports (a pty, a 16550, USB adapters, QEMU's
// FT232 that never says its transmitter is empty), a late timer, a storm of
// writes, and a speed change with characters still on the line.
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <random>
#include <string>

namespace molta {
namespace {

using Ns = Wire::Ns;
constexpr Ns kMs = 1'000'000;
// 2400 bit/s, 10 bits a character: 240 characters a second.
constexpr double kCharNs2400 = 1e9 / 240;
constexpr int kStreamChars = 28 + 57600;  // the preamble and the text

// What lies behind a port: the real transmitter, and what its driver tells.
struct Driver {
  const char* name = "";
  double slower = 1.0;  // the real line's character time against the nominal one
  int fifo = 16;        // characters the hardware takes from the kernel at once
  Ns inFlightNs = 0;    // a USB transfer holds each write this long in the kernel's count
  enum Temt { None, Honest, Never } temt = None;
  bool countsQueue = true;  // TIOCOUTQ means anything (a pty's reads 0)
  int perWrite = 1;         // what the kernel counts for each write in flight

  // Characters handed over: when each leaves the real line.
  std::deque<std::pair<Ns, Ns>> chars;  // (written, leaves the wire)
  Ns lastOff = 0;

  void Write(Ns now, int n, Ns charNs) {
    for (int i = 0; i < n; ++i) {
      lastOff = std::max(lastOff, now) + static_cast<Ns>(static_cast<double>(charNs) * slower);
      chars.push_back({now, lastOff});
    }
  }
  int RealQueued(Ns now) {
    while (!chars.empty() && chars.front().second <= now) chars.pop_front();
    return static_cast<int>(chars.size());
  }
  Wire::Report Report(Ns now) {
    Wire::Report r;
    const int real = RealQueued(now);
    if (countsQueue) {
      // The kernel counts what the hardware has not taken, and a write
      // still on its way to a USB adapter.
      int inFlight = 0;
      for (const auto& c : chars) inFlight += (now - c.first < inFlightNs) * perWrite;
      r.queued = std::max(std::max(0, real - fifo), inFlight);
    }
    if (temt == Honest) r.empty = real == 0 ? 1 : 0;
    if (temt == Never) r.empty = 0;
    return r;
  }
};

Driver Kind(const char* name, double slower, int fifo, Ns inFlightNs, Driver::Temt temt,
            bool countsQueue = true) {
  Driver d;
  d.name = name;
  d.slower = slower;
  d.fifo = fifo;
  d.inFlightNs = inFlightNs;
  d.temt = temt;
  d.countsQueue = countsQueue;
  return d;
}
Driver Pty() {
  return Kind("a pseudo-terminal", 1.0, 0, 0, Driver::None, false);
}
Driver Uart() {
  return Kind("a 16550 (8250)", 1.0, 16, 0, Driver::Honest);
}
Driver SlowUart() {
  return Kind("a 16550 whose clock runs 2 % slow", 1.02, 16, 0, Driver::Honest);
}
Driver Ftdi() {
  return Kind("an FT232R (ftdi_sio)", 1.0, 256, kMs, Driver::Honest);
}
Driver Cp210x() {
  return Kind("a CP2102 (cp210x)", 1.0, 640, kMs, Driver::None);
}
Driver QemuFtdi() {
  return Kind("QEMU's FT232 (ftdi_sio)", 1.0, 256, kMs, Driver::Never);
}
// cdc_acm counts each write still in a USB transfer as a whole transfer
// buffer (20 full-speed packets, 1280 characters) and sees nothing of the
// device's own buffer; on a busy emulated bus a transfer takes longer than a
// FIFO's time.
Driver CdcAcm(Ns inFlightNs) {
  Driver d = Kind("cdc_acm (full speed)", 1.0, 4096, inFlightNs, Driver::None);
  d.perWrite = 1280;
  return d;
}

struct StreamFigures {
  double utilisation = 0;  // the line's time over the stream's, on the real line
  double wakeupsPerSecond = 0;
  int maxReal = 0;    // most characters ever waiting on the real line
  double tailMs = 0;  // the real line still busy after the model's went idle
};

// Streams as the port does: at each wake-up one transmit-empty check with
// the driver's queue, then characters back to back while the line takes
// them (at most a FIFO's worth a wake-up), each costing `cpuNs`; the next
// wake-up comes at the model's time plus `late(rng)`.
StreamFigures Stream(Driver d, const std::function<Ns(std::mt19937&)>& late = nullptr,
                     Ns cpuNs = 5'000) {
  Wire w;
  w.SetSpeed(2400);
  Ns now = 1'000 * kMs;
  w.Reset(now, true);
  std::mt19937 rng(7);
  int written = 0, wakeups = 0;
  StreamFigures f;
  const Ns first = now;
  while (written < kStreamChars) {
    ++wakeups;
    Wire::TxCheck check = w.TxEmpty(now, d.Report(now));
    for (int round = 0; check.ready && round < Wire::kFifoChars && written < kStreamChars;
         ++round) {
      EXPECT_GT(w.Room(now), 0);
      w.Write(now, 1);
      d.Write(now, 1, w.CharNs());
      ++written;
      f.maxReal = std::max(f.maxReal, d.RealQueued(now));
      now += cpuNs;
      check = w.TxEmpty(now, {});
    }
    if (written == kStreamChars) break;
    now = std::max(now, check.lookAt) + (late ? late(rng) : 0);
  }
  const double lineNs = kStreamChars * kCharNs2400 * d.slower;
  f.utilisation = lineNs / static_cast<double>(d.lastOff - first);
  f.wakeupsPerSecond = wakeups / (static_cast<double>(d.lastOff - first) / 1e9);
  f.tailMs = static_cast<double>(d.lastOff - w.IdleAt()) / 1e6;
  return f;
}

class EveryPort : public ::testing::TestWithParam<Driver> {};

// The stream takes the line's own time on every kind of port, wakes about
// twenty times a second, and never leaves characters piled up where the
// driver cannot see them (a USB chip's buffer), whatever the driver says. A
// real line slower than its nominal speed shows in the driver's queue,
// which holds the stream back: at most one more FIFO's worth waits there.
TEST_P(EveryPort, StreamsAtTheLinesPace) {
  const Driver d = GetParam();
  const StreamFigures f = Stream(d);
  std::printf("%s: utilisation %.5f, %.1f wake-ups a second, at most %d waiting, tail %.1f ms\n",
              d.name, f.utilisation, f.wakeupsPerSecond, f.maxReal, f.tailMs);
  const int fifos = d.slower > 1 ? 2 : 1;
  EXPECT_GE(f.utilisation, 0.999);
  EXPECT_LE(f.wakeupsPerSecond, 20 * fifos + 2);
  EXPECT_LE(f.maxReal, fifos * Wire::kFifoChars + 1);
  EXPECT_LT(f.tailMs, fifos * Wire::kFifoChars * kCharNs2400 / 1e6)
      << "the real line ran on after the model's";
}

INSTANTIATE_TEST_SUITE_P(Drivers, EveryPort,
                         ::testing::Values(Pty(), Uart(), SlowUart(), Ftdi(), Cp210x(), QemuFtdi(),
                                           CdcAcm(kMs), CdcAcm(55 * kMs)),
                         [](const auto& info) { return std::to_string(info.index); });

// A late wake-up is caught up: the next character's time comes from the
// model, and the line does not idle while the lateness is within what the
// transmitter still has to send (four characters, 16 ms at 2400 bit/s); a
// wake-up later than that idles the line for the difference only.
TEST(Wire, ALateTimerIsCaughtUp) {
  struct Case {
    Ns lateUpTo;
    double utilisation;  // at least
  };
  for (const Case c : {Case{15 * kMs, 0.999}, Case{30 * kMs, 0.95}}) {
    SCOPED_TRACE(c.lateUpTo / kMs);
    const StreamFigures f =
        Stream(Uart(), [&](std::mt19937& rng) { return static_cast<Ns>(rng() % c.lateUpTo); });
    EXPECT_GE(f.utilisation, c.utilisation);
  }
}

// QEMU's FT232 answers "not empty" for ever: the wait for the line to drain
// ends a second after the model's line went idle, and the driver is not
// asked again. An honest driver lengthens the wait as long as it is right.
TEST(Wire, ATransmitterEmptyThatNeverComesIsBelievedASecondAtMost) {
  struct Case {
    Driver driver;
    double firstDrainMs;  // after "RESET\r" went out, at most
    bool believed;        // afterwards
  };
  for (const Case& c : {Case{QemuFtdi(), 6 * 4.17 + 1000 + 10, false},
                        Case{Uart(), 6 * 4.17 + 10, true}, Case{Pty(), 6 * 4.17 + 10, true}}) {
    SCOPED_TRACE(c.driver.name);
    Driver d = c.driver;
    Wire w;
    w.SetSpeed(2400);
    Ns now = 5 * kMs;
    w.Reset(now, true);
    const auto drain = [&] {
      const Ns from = now;
      w.Write(now, 6);
      d.Write(now, 6, w.CharNs());
      // As the engine waits: ask, and sleep 10 ms while anything is pending.
      while (w.Pending(now, d.Report(now)) > 0 && now - from < 60'000 * kMs) now += 10 * kMs;
      return static_cast<double>(now - from) / 1e6;
    };
    EXPECT_LE(drain(), c.firstDrainMs);
    EXPECT_GE(drain(), 6 * 4.16) << "the line cannot have sent it sooner";
    EXPECT_LE(drain(), 6 * 4.17 + 10) << "a driver caught once is asked again";
    EXPECT_EQ(w.EmptyBelieved(), c.believed);
  }
}

// A babbling device makes MOLTA write the preamble thousands of times a
// second. The buffer takes no more than a UART driver's: what is owed to
// the wire never exceeds 4,096 characters, 17 s at 2400 bit/s.
TEST(Wire, AStormOfWritesOwesTheWireOneBufferAtMost) {
  Wire w;
  w.SetSpeed(2400);
  Ns now = kMs;
  w.Reset(now, true);
  int most = 0;
  for (int handshake = 0; handshake < 20'000; ++handshake) {
    // As the port writes: what fits, then a wait for room, a second at most.
    int left = 28;
    const Ns deadline = now + 1000 * kMs;
    while (left > 0 && now < deadline) {
      const int n = std::min(left, w.Room(now));
      if (n == 0) {
        now = std::min(w.RoomAt(now), deadline);
        continue;
      }
      w.Write(now, n);
      left -= n;
    }
    most = std::max(most, w.Queued(now));
    now += 20'000;  // the handler's own time
  }
  EXPECT_EQ(most, Wire::kBufferChars);
  const Ns from = now;
  while (w.Pending(now, {}) > 0) now += 5 * kMs;
  EXPECT_LE(static_cast<double>(now - from) / 1e9, 4096 / 240.0 + 0.01);
}

// A hunt drops what a babble left queued: everything but the character on
// the wire goes at once, which ends in its own time; the next character
// then follows it, and an idle line stays as it was.
TEST(Wire, ADiscardKeepsOnlyTheCharacterOnTheWire) {
  Wire w;
  w.SetSpeed(2400);
  const Ns t0 = 100 * kMs;
  w.Reset(t0, true);
  w.Write(t0, 4000);
  const Ns now = t0 + 10 * kMs;  // the third character is on the wire
  w.Discard(now);
  EXPECT_EQ(w.Queued(now), 1);
  EXPECT_EQ(w.IdleAt(), t0 + 3 * w.CharNs());
  EXPECT_EQ(w.Room(now), Wire::kBufferChars - 1);
  w.Write(now, 1);
  EXPECT_EQ(w.IdleAt(), t0 + 4 * w.CharNs());
  const Ns later = t0 + 20 * kMs;
  w.Discard(later);
  EXPECT_EQ(w.Queued(later), 0);
  EXPECT_EQ(w.IdleAt(), t0 + 4 * w.CharNs());
}

// Characters keep the speed they were handed over at: a hunt's reset at
// 1200 bit/s, then the speed back at 2400 while it is still on the line.
TEST(Wire, ASpeedChangeLeavesCharactersOnTheLineAtTheirSpeed) {
  Wire w;
  w.SetSpeed(1200);
  const Ns t0 = 100 * kMs;
  w.Reset(t0, true);
  w.Write(t0, 6);  // 50 ms at 1200
  w.SetSpeed(2400);
  w.Write(t0, 1);  // then 4.17 ms at 2400
  EXPECT_EQ(w.Queued(t0), 7);
  EXPECT_EQ(w.Queued(t0 + 49 * kMs), 2);
  EXPECT_EQ(w.Queued(t0 + 51 * kMs), 1);
  EXPECT_EQ(w.Queued(t0 + 55 * kMs), 0);
  EXPECT_NEAR(static_cast<double>(w.IdleAt() - t0) / 1e6, 50 + 4.1667, 0.001);
  // The transmitter takes the next character once four are left: three of
  // the reset command's at 1200 bit/s have gone.
  const Wire::TxCheck check = w.TxEmpty(t0, {});
  EXPECT_FALSE(check.ready);
  EXPECT_NEAR(static_cast<double>(check.lookAt - t0) / 1e6, 3 * 8.3333, 0.001);
}

// A pty whose pace is not kept is a line of no time: transmit-empty at
// once, nothing pending but what its driver says.
TEST(Wire, ALineOfNoTimeTakesEverythingAtOnce) {
  Wire w;
  w.SetSpeed(2400);
  w.Reset(0, false);
  for (int i = 0; i < 100'000; ++i) {
    ASSERT_TRUE(w.TxEmpty(i, {}).ready);
    w.Write(i, 1);
  }
  EXPECT_EQ(w.Room(100'000), Wire::kBufferChars);
  EXPECT_EQ(w.Pending(100'000, {}), 0);
  EXPECT_EQ(w.Pending(100'000, {3, -1}), 3);
}

}  // namespace
}  // namespace molta
