// A device that vanishes (unplugged, hung up): back to waking with the port
// closed, one quiet reopen a tick, and the reset command once it is back.
#include <gtest/gtest.h>

#include "fakes.h"

namespace molta::test {
namespace {

struct LostCase {
  const char* name;
  std::function<void(Rig&)> upTo;  // brings the engine to the moment the device goes
};

TEST(PortLost, BackToWakingThenEachTickReopensQuietlyUntilTheDeviceIsBack) {
  const LostCase cases[] = {
      {"mid-stream",
       [](Rig& r) {
         r.StartAndHandshake();
         for (int i = 0; i < 100; ++i) r.engine.VaComm1TxEmpty();
         r.port.rx = "###";
         r.engine.VaComm1RxChar();
       }},
      {"while waking",
       [](Rig& r) {
         r.engine.BitBtn1Click();
         for (int i = 0; i < 10; ++i) r.engine.Timer1Timer();
       }},
      {"in a hunt at 9600, the line left at that speed",
       [](Rig& r) {
         r.engine.BitBtn1Click();
         for (int i = 0; i < 31; ++i) r.engine.Timer1Timer();  // the hunt at 2400
         for (int i = 0; i < 30; ++i) r.engine.Timer1Timer();
         r.port.throwOnWrite = static_cast<int>(r.port.line.size()) + 2;  // its lone CR
         EXPECT_THROW(r.engine.Timer1Timer(), std::runtime_error);
         EXPECT_EQ(r.port.speed, 9600);
       }},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.upTo(r);
    r.port.throwOnWrite = 0;
    const int closes = r.port.closeCalls;

    r.engine.PortLost();
    const UpgradeState& s = r.engine.S;
    EXPECT_EQ(r.port.closeCalls, closes + 1);
    EXPECT_FALSE(r.port.open);
    EXPECT_EQ(r.panel.status, "Error occured, trying again...");
    EXPECT_EQ(r.engine.State(), EngineState::Waking);
    EXPECT_TRUE(r.engine.Reopening());
    EXPECT_EQ(s.AckCount, 0);
    EXPECT_EQ(s.NextPos, 1);
    EXPECT_EQ(s.IdleTicks, 0);
    EXPECT_EQ(s.HuntStep, 0);
    EXPECT_EQ(r.panel.progress, 0);
    EXPECT_TRUE(r.panel.timerEnabled);
    EXPECT_FALSE(r.panel.startEnabled);
    // A close now goes through without a question: nothing is streaming.
    EXPECT_TRUE(r.engine.FormClose([] {
      ADD_FAILURE() << "asked";
      return false;
    }));

    // Still gone: one try a tick, nothing written, nothing said.
    r.port.failOpen = true;
    const size_t written = r.port.line.size(), texts = r.panel.texts.size();
    const int opens = r.port.openCalls;
    for (int i = 0; i < 40; ++i) r.engine.Timer1Timer();
    EXPECT_EQ(r.port.openCalls, opens + 40);
    EXPECT_EQ(r.port.line.size(), written);
    EXPECT_EQ(r.panel.texts.size(), texts);
    r.engine.PortLost();  // a second report of the same loss changes nothing
    EXPECT_EQ(r.port.closeCalls, closes + 1);

    // Back: the line at 2400 again and the reset command, as "Start!" sends it.
    r.port.failOpen = false;
    r.engine.Timer1Timer();
    EXPECT_TRUE(r.port.open);
    EXPECT_FALSE(r.engine.Reopening());
    EXPECT_EQ(r.port.speed, 2400);
    ASSERT_GE(r.port.line.size(), written + 7);
    EXPECT_EQ(r.port.Text().substr(written), "\rRESET\r");
    EXPECT_EQ(r.port.OutputPending(), 0);
    EXPECT_EQ(r.panel.status, "Waiting for response...");
    EXPECT_EQ(s.IdleTicks, 0);

    // And the wake-up goes on to a fresh stream from the first character.
    r.engine.Timer1Timer();
    EXPECT_EQ(r.port.line.back().c, '|');
    r.port.rx = "#";
    r.engine.VaComm1RxChar();
    r.engine.VaComm1TxEmpty();
    EXPECT_EQ(r.port.line.back().c, 'M');
    EXPECT_EQ(s.NextPos, 2);
  }
}

// The device goes while "Start!" sends its first reset command: the upgrade
// has started for the operator, so the controls stay with it.
TEST(PortLost, DuringStartCountsAsStarted) {
  Rig r;
  r.port.throwOnWrite = 2;  // "RESET" after the lone carriage return
  EXPECT_THROW(r.engine.BitBtn1Click(), std::runtime_error);
  EXPECT_FALSE(r.engine.S.Active);
  r.engine.PortLost();
  EXPECT_EQ(r.engine.State(), EngineState::Waking);
  EXPECT_TRUE(r.engine.Reopening());
  EXPECT_FALSE(r.panel.startEnabled);
  EXPECT_TRUE(r.panel.timerEnabled);
}

TEST(PortLost, WhileIdleChangesNothing) {
  Rig r;
  r.engine.PortLost();
  EXPECT_EQ(r.engine.State(), EngineState::Idle);
  EXPECT_FALSE(r.engine.Reopening());
  EXPECT_EQ(r.port.closeCalls, 0);
  EXPECT_EQ(r.panel.status, "Ready");
}

}  // namespace
}  // namespace molta::test
