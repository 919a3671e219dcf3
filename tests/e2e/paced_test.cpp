// Whole upgrades through a pty with the line's pace kept, as the installed
// program keeps it on every port: each takes the line's own time, about
// four minutes at 2400 bit/s.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "rig.h"

namespace molta::test {
namespace {

using Clock = std::chrono::steady_clock;

struct PacedCase {
  const char* name;
  int pace;          // how the device reads: -1 at the line's speed, N at N bit/s, 0 at once
  long noiseAfter;   // one 0x00 from the device after this many letters
  bool babble;       // 3 s of "#x" at full speed from the first "|" (a bridge's), the device deaf
  int restarts;      // "Error occured, trying again..." expected; -1: any
  int oneWayMs = 0;  // through a bridge this far each way
};
void PrintTo(const PacedCase& c, std::ostream* os) {
  *os << c.name;
}

class Paced : public ::testing::TestWithParam<PacedCase> {};

// A run of four minutes says what it is doing every 30 s.
class Progress {
 public:
  explicit Progress(const EndToEnd& e) {
    timer_.setInterval(30000);
    QObject::connect(&timer_, &QTimer::timeout, [&e] {
      std::printf("  ... %s, bar at %d of %d\n", qPrintable(e.statuses.back()),
                  e.window->PB1->value(), ExpectedAcks);
      std::fflush(stdout);
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

TEST_P(Paced, UpgradeEndsInUpgradeOk) {
  const PacedCase& c = GetParam();
  kolmex::Options o = Device::Quick();
  o.pace = c.pace;
  o.noiseAfter = c.noiseAfter;
  // The pace kept and the engine's pauses plain sleeps, as the program has
  // them: nothing here waits for the device to catch up.
  FormOptions form;
  form.pause = BlockingPause;
  // A bridge between the window and the device: a far link, or a line
  // that babbles while the device behind it hears nothing.
  std::optional<BridgeOptions> bridge;
  if (c.oneWayMs > 0 || c.babble) bridge.emplace();
  if (c.oneWayMs > 0) bridge->oneWayMs = c.oneWayMs;
  if (c.babble) {
    bridge->babble = "#x";
    bridge->babbleFor = std::chrono::seconds(3);
    bridge->deafWhileBabbling = true;
  }
  EndToEnd e(o, form, bridge);
  Progress progress(e);

  // When the stream that succeeded began, and the longest the window's
  // loop stood still.
  QElapsedTimer clock;
  clock.start();
  qint64 streamAt = 0, loopAt = 0, longestStill = 0;
  QObject::connect(e.window->SB1, &QStatusBar::messageChanged, [&](const QString& t) {
    if (t == "Sending data...") streamAt = clock.elapsed();
  });
  QTimer beat;
  beat.setInterval(100);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longestStill = std::max(longestStill, now - loopAt);
    loopAt = now;
  });
  beat.start();

  const auto startedAt = Clock::now();
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 600000)) << ::testing::PrintToString(e.statuses);
  EXPECT_TRUE(e.ImageIntact());
  if (c.restarts >= 0) {
    EXPECT_EQ(std::count(e.statuses.begin(), e.statuses.end(), "Error occured, trying again..."),
              c.restarts)
        << ::testing::PrintToString(e.statuses);
    // The device got the image once: no end test failed for acks late.
    EXPECT_EQ(std::count(e.statuses.begin(), e.statuses.end(), "Upgrade failed, trying again..."),
              0);
  }
  // The last stream's own time, the 2 s pause after it left out.
  const double wall = static_cast<double>(clock.elapsed() - streamAt) / 1000.0 - 2.0;
  // A stream's characters: the 28 "|" of the preamble and the image.
  constexpr double kStreamBits = 57628 * 10;
  const double line = kStreamBits / 2400.0;
  std::printf("last stream: %.1f s for %.1f s of line time (utilisation %.4f)\n", wall, line,
              line / wall);
  std::printf("the window stood still %.1f s at most\n", static_cast<double>(longestStill) / 1000);
  if (c.oneWayMs > 0) {
    // A round trip well inside the pause after the stream costs nothing:
    // the stream takes the far end's own time (its speed, or the line's).
    const double farEnd = kStreamBits / (c.pace > 0 ? c.pace : 2400.0);
    EXPECT_LT(wall, 1.05 * farEnd) << "the stream waited on the far link's acks";
  }
  if (c.babble) {
    // Every "#" of the babble was a handshake that made MOLTA write its
    // 28 "|", and every "x" an error: what MOLTA owed the line when it
    // stopped is one transmit buffer at most (17 s at 2400 bit/s). The
    // stream that succeeded began within 30 s of the babble's end, and the
    // window never stood still for long meanwhile.
    ASSERT_NE(e.bridge->BabbleEnded(), Clock::time_point{}) << "no babble";
    const auto began = startedAt + std::chrono::milliseconds(streamAt);
    const double after = std::chrono::duration<double>(began - e.bridge->BabbleEnded()).count();
    std::printf("the stream that succeeded began %.1f s after the babble\n", after);
    EXPECT_LT(after, 30);
    EXPECT_LT(longestStill, 20000);
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Paced,
                         ::testing::Values(
                             // A device that reads at a real line's 240 characters a second: the
                             // first attempt succeeds, the end pause comes when the line is done.
                             PacedCase{"DeviceAtTheLinesPace", -1, -1, false, 0},
                             // One noise byte mid-stream: the loader settles during the
                             // preamble's own wire time, so it costs one restart, no more.
                             PacedCase{"OneNoiseByteMidStream", 0, 2000, false, 1},
                             // A far end 3 % slower than the line behind a network bridge 150 ms
                             // each way (a remote UART whose clock runs slow): the acks come
                             // back a 300 ms round trip late and the stream does not wait for
                             // them, yet every one is counted before the end test, and the
                             // image goes once.
                             PacedCase{"FarEndThreePercentSlowerBehindAFarLink", 2328, -1, false, 0,
                                       150},
                             // Three seconds of "#x" as fast as the line takes it, then a
                             // device that behaves: MOLTA streams again and succeeds.
                             PacedCase{"BabblingThenBehaving", -1, -1, true, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace molta::test
