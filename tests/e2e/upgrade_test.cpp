// Whole upgrades: the real window and serial layer against the emulated
// KOLMEX, healthy and with each fault the device can play.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "image.h"
#include "line_settings.h"
#include "rig.h"

namespace molta::test {
namespace {

using namespace std::chrono_literals;

TEST(EndToEnd, StartPutsTheResetCommandOnTheLineAt2400) {
  kolmex::Options silent = Device::Quick();
  silent.silent = true;
  EndToEnd e(silent);
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Waiting for response...", 2000));
  ASSERT_TRUE(SpinUntil([&] { return e.emulator.ReceivedCount() >= 7; }, 2000));
  const auto rx = e.emulator.Received();
  std::string text;
  for (size_t i = 0; i < 7; ++i) {
    text += static_cast<char>(rx[i].c);
    EXPECT_EQ(rx[i].speed, 2400);
  }
  EXPECT_EQ(text, "\rRESET\r");
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(rx[1].t - rx[0].t);
  // The device's clock: it stamps a character when it reads it, and a busy
  // machine can read the CR late (93 ms seen beside other builds), never
  // the RESET early; a missing pause is a gap of a few milliseconds.
  EXPECT_GE(gap.count(), 60) << "the lone CR leads RESET by about 100 ms";
  EXPECT_LT(gap.count(), 1000);
  EXPECT_FALSE(e.window->BitBtn1->isEnabled());
  EXPECT_FALSE(e.window->RG1->isEnabled());
  EXPECT_TRUE(e.window->Timer1->isActive());
}

TEST(EndToEnd, WholeUpgradeStoresTheImageIntactAndReleasesThePort) {
  EndToEnd e;
  // The port as another program left it: MOLTA puts it back so.
  const termios found = CookedLine(e.emulator.SlavePath());
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 30000));
  EXPECT_EQ(e.statuses,
            (std::vector<QString>{"Opening COM port...", "Sending RESET at 2400 kbps...",
                                  "Waiting for response...", "Sending data...", "Upgrade OK"}));
  EXPECT_EQ(e.maxProgress, ExpectedAcks);
  EXPECT_TRUE(e.ImageIntact());
  EXPECT_EQ(e.window->PB1->value(), 0);
  EXPECT_TRUE(e.window->BitBtn1->isEnabled());
  EXPECT_TRUE(e.window->RG1->isEnabled());
  EXPECT_FALSE(e.window->Timer1->isActive());
  EXPECT_TRUE(SameSettings(SettingsOf(e.emulator.SlavePath()), found))
      << "the port was not left as it was found";
  // Released: another program can take the port at once.
  TVaComm other;

  EXPECT_NO_THROW(other.Open(e.ports.Path(1)));
}

// Each fault of the device, and what the operator sees before the upgrade
// succeeds on a later attempt.
struct FaultCase {
  const char* name;
  void (*set)(kolmex::Options&);
  const char* seen;  // the status that shows the fault ("" for none)
  int images;        // complete images the device stored, the good one included
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class DeviceFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DeviceFault, LeadsToARetryThatSucceeds) {
  const FaultCase& c = GetParam();
  kolmex::Options o = Device::Quick();
  c.set(o);
  EndToEnd e(o);
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 60000)) << ::testing::PrintToString(e.statuses);
  if (*c.seen) {
    EXPECT_NE(std::find(e.statuses.begin(), e.statuses.end(), QString(c.seen)), e.statuses.end())
        << ::testing::PrintToString(e.statuses);
  }
  EXPECT_EQ(std::count(e.statuses.begin(), e.statuses.end(), "Upgrade OK"), 1);
  EXPECT_TRUE(e.ImageIntact());
  EXPECT_EQ(e.emulator.CompletedImages(), c.images) << ::testing::PrintToString(e.statuses);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, DeviceFault,
    ::testing::Values(FaultCase{"CorruptLetter", [](kolmex::Options& o) { o.corruptLetter = 5000; },
                                "Error occured, trying again...", 1},
                      // The loader's closing text comes before the count is complete: a
                      // stray character in the stream.
                      FaultCase{"DroppedAck", [](kolmex::Options& o) { o.dropAck = 100; },
                                "Error occured, trying again...", 2},
                      FaultCase{"ExtraAck", [](kolmex::Options& o) { o.extraAck = 100; },
                                "Upgrade failed, trying again...", 2},
                      FaultCase{"Mute", [](kolmex::Options& o) { o.muteAfter = 1000; },
                                "Upgrade failed, trying again...", 2},
                      FaultCase{"Echo", [](kolmex::Options& o) { o.echo = true; }, "", 1},
                      FaultCase{"ApplicationSpeed9600",
                                [](kolmex::Options& o) { o.appSpeed = 9600; },
                                "Sending RESET at 9600 kbps...", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Against a device at 9600 the hunt reaches it on its second hunt, with the
// speeds on the line in the hunt's order.
TEST(EndToEnd, HuntFindsADeviceAt9600) {
  kolmex::Options o = Device::Quick();
  o.appSpeed = 9600;
  EndToEnd e(o);
  QElapsedTimer clock;
  clock.start();
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Sending data...", 20000));
  const double seconds = clock.elapsed() / 1000.0;
  EXPECT_GT(seconds, 9.0);
  EXPECT_LT(seconds, 12.0);
  // Speeds at which the reset commands went out: Start, hunt 1, hunt 2.
  std::vector<int> resetSpeeds;
  const auto rx = e.emulator.Received();
  for (size_t i = 0; i + 5 <= rx.size(); ++i) {
    std::string word;
    for (size_t k = i; k < i + 5; ++k) word += static_cast<char>(rx[k].c);
    if (word == "RESET") resetSpeeds.push_back(rx[i].speed);
    if (rx[i].c == 'M') break;  // the image begins
  }
  EXPECT_EQ(resetSpeeds, (std::vector<int>{2400, 2400, 9600}));
  EXPECT_EQ(e.emulator.Resets(), 1);
}

}  // namespace
}  // namespace molta::test
