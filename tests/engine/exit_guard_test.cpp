// The exit guard over the engine's states: when a close needs the question,
// and what a Yes or a No leaves.
#include <gtest/gtest.h>

#include "fakes.h"
#include "image.h"

namespace molta::test {
namespace {

enum class Situation { Fresh, FailedOpen, Waking, Transferring, AfterUpgradeOk };

void Enter(Rig& r, Situation s) {
  switch (s) {
    case Situation::Fresh:
      return;
    case Situation::FailedOpen:
      r.port.failOpen = true;
      r.engine.BitBtn1Click();
      return;
    case Situation::Waking:
      r.engine.BitBtn1Click();
      return;
    case Situation::Transferring:
      r.StartAndHandshake();
      r.engine.VaComm1TxEmpty();
      return;
    case Situation::AfterUpgradeOk:
      r.StartAndHandshake();
      r.StreamWithAcks(ExpectedAcks - 1);
      return;
  }
}

TEST(ExitGuard, AsksOnlyDuringAStreamWithoutAConfirmedExit) {
  struct Case {
    Situation situation;
    bool exitPending;
    bool answer;
    bool asked;
    bool closes;
    bool pendingAfter;
  };
  const Case cases[] = {
      {Situation::Fresh, false, true, false, true, false},
      {Situation::FailedOpen, false, true, false, true, false},
      {Situation::Waking, false, true, false, true, false},
      {Situation::Waking, true, true, false, true, true},
      {Situation::AfterUpgradeOk, false, true, false, true, false},
      {Situation::Transferring, false, false, true, false, false},
      {Situation::Transferring, false, true, true, false, true},
      {Situation::Transferring, true, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "situation " << static_cast<int>(c.situation)
                                      << " pending " << c.exitPending << " answer " << c.answer);
    Rig r;
    Enter(r, c.situation);
    r.engine.S.ExitPending = c.exitPending;
    const std::string sentBefore = r.port.Text();
    const std::vector<std::string> textsBefore = r.panel.texts;
    bool asked = false;
    const bool closes = r.engine.FormClose([&] {
      asked = true;
      return c.answer;
    });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(closes, c.closes);
    EXPECT_EQ(r.engine.S.ExitPending, c.pendingAfter);
    // A cancelled close is silent and the stream carries on untouched.
    EXPECT_EQ(r.panel.texts, textsBefore);
    EXPECT_EQ(r.port.Text(), sentBefore);
  }
}

TEST(ExitGuard, NoAsksAgainAndYesLetsTheNextCloseThrough) {
  Rig r;
  Enter(r, Situation::Transferring);
  int asked = 0;
  EXPECT_FALSE(r.engine.FormClose([&] { return ++asked, false; }));
  EXPECT_FALSE(r.engine.FormClose([&] { return ++asked, true; }));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(r.engine.FormClose([&] { return ++asked, true; }));
  EXPECT_EQ(asked, 2);
}

// The stream goes on inside the question; a Yes given after it ended in
// success still cancels that close, and the next close goes through.
TEST(ExitGuard, YesAfterTheStreamEndedMeanwhileStillCancelsThatClose) {
  Rig r;
  Enter(r, Situation::Transferring);
  const bool closes = r.engine.FormClose([&] {
    r.StreamWithAcks(ExpectedAcks - 1);
    EXPECT_EQ(r.panel.status, "Upgrade OK");
    return true;
  });
  EXPECT_FALSE(closes);
  EXPECT_TRUE(r.engine.S.ExitPending);
  EXPECT_TRUE(r.engine.FormClose([] { return false; }));
}

// A Yes answered after the stream had ended belongs to that upgrade: the
// operator's next "Start!" begins a new one, which runs to its end. A Start
// whose port does not open leaves the answer standing.
TEST(ExitGuard, LateYesDoesNotReachIntoTheNextUpgrade) {
  Rig r;
  Enter(r, Situation::Transferring);
  EXPECT_FALSE(r.engine.FormClose([&] {
    r.StreamWithAcks(ExpectedAcks - 1);
    return true;
  }));
  ASSERT_EQ(r.panel.status, "Upgrade OK");
  ASSERT_TRUE(r.engine.S.ExitPending);

  r.port.failOpen = true;
  r.engine.BitBtn1Click();
  EXPECT_TRUE(r.engine.S.ExitPending) << "a Start that did not open changes nothing";

  r.port.failOpen = false;
  r.StartAndHandshake();
  EXPECT_FALSE(r.engine.S.ExitPending);
  r.StreamWithAcks(ExpectedAcks - 1);
  EXPECT_EQ(r.panel.closeRequests, 0);
  EXPECT_EQ(r.panel.status, "Upgrade OK");
  EXPECT_EQ(r.port.openCalls, 3);
}

}  // namespace
}  // namespace molta::test
