// The stream: handshake, acknowledgements, error restarts, the end test, and
// the check points of a confirmed exit, on virtual time.
#include <gtest/gtest.h>

#include "fakes.h"
#include "image.h"

namespace molta::test {
namespace {

const std::string kPreamble(28, '|');

enum class From { Idle, Waking, Transferring, TransferringComplete };

// Puts a fresh rig into a state of the engine. TransferringComplete is a
// stream that has already counted 3457 "#".
void Enter(Rig& r, From from) {
  if (from == From::Idle) return;
  r.engine.BitBtn1Click();
  if (from == From::Waking) return;
  r.port.rx = "#";
  r.engine.VaComm1RxChar();
  r.engine.VaComm1TxEmpty();  // "M"
  if (from == From::TransferringComplete) {
    r.port.rx = std::string(ExpectedAcks - 1, '#');
    r.engine.VaComm1RxChar();
  }
}

struct RxCase {
  const char* name;
  From from;
  std::string text;
  EngineState to;
  int32_t ackCount;
  std::string status;
  std::string written;  // what this text made the engine write
};

void PrintTo(const RxCase& c, std::ostream* os) {
  *os << c.name;
}

class Received : public ::testing::TestWithParam<RxCase> {};

// Every received text is judged the same whole or one character per event.
TEST_P(Received, IsJudgedCharacterByCharacterWholeOrSplit) {
  const RxCase& c = GetParam();
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "whole");
    Rig r;
    Enter(r, c.from);
    const size_t sentBefore = r.port.line.size();
    const int readsBefore = r.port.readAllCalls;
    if (split) {
      for (char ch : c.text) {
        r.port.rx = std::string(1, ch);
        r.engine.VaComm1RxChar();
      }
    } else {
      r.port.rx = c.text;
      r.engine.VaComm1RxChar();
    }
    if (r.port.open) {
      EXPECT_TRUE(r.port.rx.empty()) << "taken from the port in every state";
    }
    EXPECT_GT(r.port.readAllCalls, readsBefore);
    EXPECT_EQ(r.engine.State(), c.to);
    EXPECT_EQ(r.engine.S.AckCount, c.ackCount);
    EXPECT_EQ(r.panel.status, c.status);
    EXPECT_EQ(r.port.Text().substr(sentBefore), c.written);
    // Invariants between events.
    EXPECT_EQ(r.panel.timerEnabled, r.engine.State() == EngineState::Waking);
    EXPECT_EQ(r.panel.startEnabled, !r.engine.S.Active);
    EXPECT_EQ(r.panel.progress, r.engine.S.AckCount);
    if (!r.engine.S.Streaming) {
      EXPECT_EQ(r.engine.S.NextPos, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Received,
    ::testing::Values(
        RxCase{"IdleDropsEverything", From::Idle, "#x#", EngineState::Idle, 0, "Ready", ""},
        RxCase{"HandshakeSendsPreamble", From::Waking, "#", EngineState::Transferring, 1,
               "Sending data...", kPreamble},
        RxCase{"EchoWhileWakingIgnored", From::Waking, "RESET\r|", EngineState::Waking, 0,
               "Waiting for response...", ""},
        RxCase{"AcksCounted", From::Transferring, "###", EngineState::Transferring, 4,
               "Sending data...", ""},
        RxCase{"StrayCharRestarts", From::Transferring, "!", EngineState::Waking, 0,
               "Error occured, trying again...", ""},
        RxCase{"AckThenStray", From::Transferring, "##x", EngineState::Waking, 0,
               "Error occured, trying again...", ""},
        RxCase{"StrayAfterFullCountIgnored", From::TransferringComplete, "\r\nOK\r\n",
               EngineState::Transferring, ExpectedAcks, "Sending data...", ""},
        RxCase{"AcksPastFullCountStillCounted", From::TransferringComplete, "##",
               EngineState::Transferring, ExpectedAcks + 2, "Sending data...", ""},
        RxCase{"HandshakeThenCarriageReturn", From::Waking, "#\r", EngineState::Waking, 0,
               "Error occured, trying again...", kPreamble},
        RxCase{"HandshakeStrayHandshake", From::Waking, "#x#", EngineState::Transferring, 1,
               "Sending data...", kPreamble + kPreamble}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transfer, ErrorRestartClearsTheStreamAndStartsAFreshWakeup) {
  Rig r;
  Enter(r, From::Transferring);
  r.engine.S.IdleTicks = 12;
  r.engine.S.HuntStep = 3;
  for (int i = 0; i < 40; ++i) r.engine.VaComm1TxEmpty();
  r.port.rx = "!";
  r.engine.VaComm1RxChar();
  const UpgradeState& s = r.engine.S;
  EXPECT_EQ(s.IdleTicks, 0);
  EXPECT_EQ(s.HuntStep, 0);
  EXPECT_EQ(s.NextPos, 1);
  EXPECT_EQ(s.AckCount, 0);
  EXPECT_EQ(r.panel.progress, 0);
  EXPECT_TRUE(r.panel.timerEnabled);
  EXPECT_FALSE(r.panel.startEnabled);
  EXPECT_TRUE(r.port.open);
  // No reset command goes out at once: the wake-up's ticks resume.
  const size_t sent = r.port.line.size();
  r.engine.VaComm1TxEmpty();
  EXPECT_EQ(r.port.line.size(), sent);
}

// The end test counts exactly: one "#" too few or too many fails.
TEST(Transfer, EndTestNeedsExactly3457Acks) {
  struct Case {
    int further;  // "#" after the handshake
    std::string status;
    EngineState to;
  };
  for (const Case& c : {Case{3455, "Upgrade failed, trying again...", EngineState::Waking},
                        Case{3456, "Upgrade OK", EngineState::Idle},
                        Case{3457, "Upgrade failed, trying again...", EngineState::Waking}}) {
    SCOPED_TRACE(c.further);
    Rig r;
    r.StartAndHandshake();
    r.engine.S.IdleTicks = 9;
    r.engine.S.HuntStep = 2;
    r.StreamWithAcks(c.further);
    EXPECT_EQ(r.panel.status, c.status);
    EXPECT_EQ(r.engine.State(), c.to);
    EXPECT_EQ(r.panel.progress, 0);
    EXPECT_EQ(r.engine.S.NextPos, 1);
    const bool ok = c.to == EngineState::Idle;
    EXPECT_EQ(r.port.open, !ok);
    EXPECT_EQ(r.panel.startEnabled, ok);
    EXPECT_EQ(r.panel.timerEnabled, !ok);
    EXPECT_EQ(r.engine.S.AckCount, ok ? ExpectedAcks : 0);
    // The wake-up goes on from where it stood at the handshake.
    EXPECT_EQ(r.engine.S.IdleTicks, 9);
    EXPECT_EQ(r.engine.S.HuntStep, 2);
  }
}

TEST(Transfer, StreamsPreambleThenTheWholeTextOneCharacterPerEvent) {
  Rig r;
  r.StartAndHandshake();
  const size_t start = r.port.line.size() - kPreamble.size();
  int events = 0;
  int64_t acks = 0;
  while (r.engine.S.NextPos <= 57600) {
    const size_t before = r.port.line.size();
    r.engine.VaComm1TxEmpty();
    ASSERT_EQ(r.port.line.size(), before + 1) << "one character per transmit-empty";
    ++events;
    // A loader that keeps up: no character waits for its acknowledgements.
    const int64_t due = int64_t{ExpectedAcks - 1} * events / 57600;
    if (due > acks) {
      r.port.rx.assign(static_cast<size_t>(due - acks), '#');
      acks = due;
      r.engine.VaComm1RxChar();
    }
  }
  EXPECT_EQ(events, 57600);
  EXPECT_EQ(r.port.askedAgain, 0);
  EXPECT_EQ(r.port.Text().substr(start), kPreamble + r.engine.ImageText);
  for (size_t i = start; i < r.port.line.size(); ++i) ASSERT_EQ(r.port.line[i].speed, 2400);
}

// A character the port refuses is written again at the next transmit-empty:
// never skipped, so the loader gets the image whole.
TEST(Transfer, ARefusedCharacterIsWrittenAgainNotSkipped) {
  Rig r;
  r.StartAndHandshake();
  const size_t start = r.port.line.size() - kPreamble.size();
  int attempts = 0;
  r.port.refuse = [&] { return ++attempts % 997 == 0 || (attempts > 30000 && attempts <= 30003); };
  int64_t acks = 0;
  while (r.engine.S.NextPos <= 57600) {
    r.engine.VaComm1TxEmpty();
    const int64_t sent = static_cast<int64_t>(r.port.line.size() - start - kPreamble.size());
    const int64_t due = int64_t{ExpectedAcks - 1} * sent / 57600;
    if (due > acks) {
      r.port.rx.assign(static_cast<size_t>(due - acks), '#');
      acks = due;
      r.engine.VaComm1RxChar();
    }
  }
  EXPECT_EQ(attempts, 57600 + 60) << "each of the 60 refused characters written again";
  EXPECT_EQ(r.port.Text().substr(start), kPreamble + r.engine.ImageText);
  r.engine.VaComm1TxEmpty();
  EXPECT_EQ(r.panel.status, "Upgrade OK");
}

// The last acknowledgements arrive during the 2000 ms pause that follows the
// last character, before the next transmit-empty runs the end test.
TEST(Transfer, PausesTwoSecondsRightAfterTheLastCharacter) {
  Rig r;
  r.StartAndHandshake();
  r.StreamTo(57599, ExpectedAcks - 2);
  r.clock.pauses.clear();
  const int64_t before = r.clock.nowUs;
  r.engine.VaComm1TxEmpty();  // character 57,600
  EXPECT_EQ(r.port.line.back().c, r.engine.ImageText.back());
  EXPECT_EQ(r.clock.pauses, std::vector<int>{2000});
  EXPECT_EQ(r.clock.nowUs - before, 2'000'000);
  EXPECT_EQ(r.engine.S.NextPos, 57601);
  EXPECT_TRUE(r.engine.S.Streaming) << "the end test waits for the next event";
  r.port.rx = std::string(ExpectedAcks - r.engine.S.AckCount, '#');
  r.engine.VaComm1RxChar();
  r.engine.VaComm1TxEmpty();
  EXPECT_EQ(r.panel.status, "Upgrade OK");
  EXPECT_EQ(r.clock.pauses.size(), 1u);
}

// With an exit confirmed, the stream asks the window to close right after
// characters 1, 151, 301, ... and nowhere else.
TEST(Transfer, CheckPointsOfAConfirmedExit) {
  Rig r;
  r.StartAndHandshake();
  r.StreamTo(999);
  r.engine.S.ExitPending = true;
  std::vector<int> closedAfter;
  r.panel.onClose = [&] { closedAfter.push_back(r.engine.S.NextPos - 1); };
  r.StreamTo(1400);
  EXPECT_EQ(closedAfter, (std::vector<int>{1051, 1201, 1351}));
}

TEST(Transfer, ConfirmedExitWhoseStreamStopsEarlyClosesAfterTheNextStreamsFirstCharacter) {
  for (const char* how : {"restart", "failure"}) {
    SCOPED_TRACE(how);
    Rig r;
    r.StartAndHandshake();
    if (std::string(how) == "restart") {
      for (int i = 0; i < 5; ++i) r.engine.VaComm1TxEmpty();
      r.engine.S.ExitPending = true;
      r.port.rx = "!";
      r.engine.VaComm1RxChar();
    } else {
      // Confirmed after the last check point (57,451): the stream fails first.
      r.StreamTo(57460);
      r.engine.S.ExitPending = true;
      r.StreamWithAcks(0);
    }
    ASSERT_EQ(r.engine.State(), EngineState::Waking);
    EXPECT_EQ(r.panel.closeRequests, 0);
    r.port.rx = "#";
    r.engine.VaComm1RxChar();
    r.engine.VaComm1TxEmpty();
    EXPECT_EQ(r.panel.closeRequests, 1);
    EXPECT_EQ(r.engine.S.NextPos, 2);
  }
}

TEST(Transfer, AckCountDoesNotOverflow) {
  Rig r;
  Enter(r, From::Transferring);
  r.engine.S.AckCount = std::numeric_limits<int32_t>::max() - 1;
  r.port.rx = "###";
  r.engine.VaComm1RxChar();
  EXPECT_EQ(r.engine.S.AckCount, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(r.panel.progress, std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace molta::test
