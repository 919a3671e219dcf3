// Whole upgrades through a pty with the line's pace kept, as the installed
// program keeps it on a network serial bridge: each takes the line's own
// time, about four minutes at 2400 bit/s.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <thread>

#include "rig.h"

namespace molta::test {
namespace {

struct PacedCase {
  const char* name;
  int pace;         // how the device reads: -1 at the line's speed, N at N bit/s
  long noiseAfter;  // one 0x00 from the device after this many letters
  int babbleMs;     // random bytes at full speed from the first handshake
  int restarts;     // "Error occured, trying again..." expected; -1: any
};
void PrintTo(const PacedCase& c, std::ostream* os) {
  *os << c.name;
}

class Paced : public ::testing::TestWithParam<PacedCase> {};

// A line of four minutes says what it is doing every 30 s.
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
  o.babbleMs = c.babbleMs;
  // The pace kept and the engine's pauses plain sleeps, as the program has
  // them: nothing here waits for the device to catch up.
  FormOptions form;
  form.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  EndToEnd e(o, form);
  Progress progress(e);

  // When the stream that succeeds began; when the window's loop last turned,
  // and the longest it stood still; when the device's answers last moved
  // the bar.
  QElapsedTimer clock;
  clock.start();
  qint64 streamAt = 0, firstHandshakeAt = -1, loopAt = 0, longestStill = 0;
  QObject::connect(e.window->SB1, &QStatusBar::messageChanged, [&](const QString& t) {
    if (t != "Sending data...") return;
    streamAt = clock.elapsed();
    if (firstHandshakeAt < 0) firstHandshakeAt = streamAt;
  });
  std::vector<qint64> barMoves;
  QObject::connect(e.window->PB1, &QProgressBar::valueChanged,
                   [&](int) { barMoves.push_back(clock.elapsed()); });
  QTimer beat;
  beat.setInterval(100);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longestStill = std::max(longestStill, now - loopAt);
    loopAt = now;
  });
  beat.start();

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
  // The last stream's own time, the 2 s pause after it included.
  const double wall = static_cast<double>(clock.elapsed() - streamAt) / 1000.0 - 2.0;
  const double line = 57628 * 10 / 2400.0;
  std::printf("last stream: %.1f s for %.1f s of line time (utilisation %.4f)\n", wall, line,
              line / wall);
  std::printf("the window stood still %.1f s at most\n", static_cast<double>(longestStill) / 1000);
  if (c.babbleMs > 0) {
    // Once the babble has ended (and what it left in the pty is read),
    // the device's own answers move the bar again within what a full
    // transmit buffer takes to drain (17 s), and the window never stands
    // still longer than one such drain.
    ASSERT_GE(firstHandshakeAt, 0);
    const qint64 babbleEnd = firstHandshakeAt + c.babbleMs + 1000;
    const auto back =
        std::find_if(barMoves.begin(), barMoves.end(), [&](qint64 t) { return t > babbleEnd; });
    ASSERT_NE(back, barMoves.end());
    std::printf("back on the line %.1f s after the babble\n",
                static_cast<double>(*back - babbleEnd) / 1000);
    EXPECT_LT(*back - babbleEnd, 30000);
    EXPECT_LT(longestStill, 20000);
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Paced,
                         ::testing::Values(
                             // A device that reads at a real line's 240 characters a second: the
                             // first attempt succeeds, the end pause comes when the line is done.
                             PacedCase{"DeviceAtTheLinesPace", -1, -1, 0, 0},
                             // One noise byte mid-stream: the loader settles during the
                             // preamble's own wire time, so it costs one restart, no more.
                             PacedCase{"OneNoiseByteMidStream", 0, 2000, 0, 1},
                             // A far end 3 % slower than the line (a network bridge whose remote
                             // UART's clock runs slow): every acknowledgement is counted before
                             // the end test, and the image goes once.
                             PacedCase{"FarEndThreePercentSlower", 2328, -1, 0, 0},
                             // Three seconds of random bytes at full speed: every "#" among
                             // them starts a handshake that writes 28 "|".
                             PacedCase{"BabblingDevice", -1, -1, 3000, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace molta::test
