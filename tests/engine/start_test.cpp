// Window creation and "Start!": start values, the exact line transcript of
// the first reset command on virtual time, and what a failed open leaves.
#include <gtest/gtest.h>

#include "fakes.h"
#include "image.h"

namespace molta::test {
namespace {

using Texts = std::vector<std::string>;

TEST(FormCreate, GivesStartValuesAndImageText) {
  Rig r;
  const UpgradeState& s = r.engine.S;
  EXPECT_EQ(s.AckCount, 0);
  EXPECT_EQ(s.NextPos, 1);
  EXPECT_EQ(s.IdleTicks, 0);
  EXPECT_EQ(s.HuntStep, 0);
  EXPECT_FALSE(s.Streaming);
  EXPECT_FALSE(s.Active);
  EXPECT_FALSE(s.ExitPending);
  EXPECT_EQ(r.engine.State(), EngineState::Idle);
  ASSERT_EQ(r.engine.ImageText.size(), 57600u);
  EXPECT_EQ(r.engine.ImageText[0], 'M');
  EXPECT_EQ(r.engine.ImageText.substr(1), FirmwareImage());
  EXPECT_TRUE(r.port.line.empty());
}

TEST(Start, SendsLoneCarriageReturnThenResetAndWaitsForTheLineToDrain) {
  Rig r;
  bool activeWhilePending = false;
  r.port.onOutputPending = [&](int n) { activeWhilePending |= n > 0 && r.engine.S.Active; };
  r.engine.BitBtn1Click();

  // The line, with the time each character was written, all at 2400.
  ASSERT_EQ(r.port.Text(), "\rRESET\r");
  EXPECT_EQ(r.port.line[0].writtenUs, 0);
  for (size_t i = 1; i < r.port.line.size(); ++i) EXPECT_EQ(r.port.line[i].writtenUs, 100'000);
  for (const Sent& x : r.port.line) EXPECT_EQ(x.speed, 2400);

  // "RESET\r" needs 25 ms at 2400 bit/s: polled every 10 ms, drained at 130 ms.
  EXPECT_EQ(r.clock.pauses, (std::vector<int>{100, 10, 10, 10}));
  EXPECT_EQ(r.clock.nowUs, 130'000);
  EXPECT_EQ(r.port.OutputPending(), 0);
  EXPECT_FALSE(activeWhilePending);

  EXPECT_EQ(r.panel.texts, (Texts{"Opening COM port...", "Sending RESET at 2400 kbps...",
                                  "Waiting for response..."}));
  EXPECT_TRUE(r.engine.S.Active);
  EXPECT_EQ(r.engine.State(), EngineState::Waking);
  EXPECT_TRUE(r.panel.timerEnabled);
  EXPECT_FALSE(r.panel.startEnabled);
  EXPECT_TRUE(r.port.open);
  EXPECT_TRUE(r.port.speedLog.empty());
  // Start leaves the counters of a previous upgrade alone.
  EXPECT_EQ(r.engine.S.NextPos, 1);
  EXPECT_EQ(r.engine.S.AckCount, 0);
}

TEST(Start, OpensThePortOfTheSelectedItem) {
  for (int item : {0, 4, 7}) {
    Rig r;
    r.panel.itemIndex = item;
    r.engine.BitBtn1Click();
    EXPECT_EQ(r.port.portNum, item + 1) << "COM" << item + 1;
  }
}

TEST(Start, FailedOpenChangesNothingAndAnotherStartWorks) {
  Rig r;
  r.port.failOpen = true;
  r.engine.BitBtn1Click();
  EXPECT_EQ(r.panel.texts, (Texts{"Opening COM port...", "Can't open specified port"}));
  EXPECT_TRUE(r.port.line.empty());
  EXPECT_TRUE(r.panel.startEnabled);
  EXPECT_FALSE(r.panel.timerEnabled);
  EXPECT_EQ(r.engine.State(), EngineState::Idle);
  EXPECT_EQ(r.clock.nowUs, 0);

  r.port.failOpen = false;
  r.panel.itemIndex = 2;
  r.engine.BitBtn1Click();
  EXPECT_EQ(r.port.portNum, 3);
  EXPECT_EQ(r.panel.status, "Waiting for response...");
  EXPECT_EQ(r.engine.State(), EngineState::Waking);
}

// A device that fails after the port opened: the error leaves Start where it
// happened, and what Start had set stays set.
TEST(Start, WriteErrorAfterOpenEscapesAndLeavesWhatWasSet) {
  struct Case {
    int failingWrite;
    std::string lastText;
  };
  for (const Case& c : {Case{1, "Sending RESET at 2400 kbps..."},  // the lone CR
                        Case{2, "Sending RESET at 2400 kbps..."}}) {
    Rig r;
    r.port.throwOnWrite = c.failingWrite;
    EXPECT_THROW(r.engine.BitBtn1Click(), std::runtime_error);
    EXPECT_EQ(r.panel.status, c.lastText);
    EXPECT_FALSE(r.panel.startEnabled);
    EXPECT_TRUE(r.port.open);
    EXPECT_FALSE(r.engine.S.Active);
    EXPECT_FALSE(r.panel.timerEnabled);
  }
}

}  // namespace
}  // namespace molta::test
