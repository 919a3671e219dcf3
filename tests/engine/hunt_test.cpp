// The wake-up: "|" on every tick and, every 31st tick, the reset command at
// the next speed of the hunt, on virtual time with every character's speed.
#include <gtest/gtest.h>

#include "fakes.h"
#include "image.h"

namespace molta::test {
namespace {

struct Tick {
  std::vector<Sent> sent;
  std::vector<std::string> texts;
};

class Wakeup : public ::testing::Test {
 protected:
  // Runs the next tick 150 ms after the previous one started (or at once if
  // the previous one ran over), as the precise timer does.
  Tick RunTick() {
    r.clock.nowUs = std::max(r.clock.nowUs, nextTickUs_);
    nextTickUs_ = r.clock.nowUs + 150'000;
    const size_t sent = r.port.line.size(), texts = r.panel.texts.size();
    r.engine.Timer1Timer();
    return {{r.port.line.begin() + sent, r.port.line.end()},
            {r.panel.texts.begin() + texts, r.panel.texts.end()}};
  }
  // Ticks until the next hunt; returns its tick number counted from `from`.
  int TicksToNextHunt(Tick* hunt) {
    for (int n = 1;; ++n) {
      Tick t = RunTick();
      if (t.sent.size() > 1) {
        *hunt = t;
        return n;
      }
    }
  }
  void Start() {
    r.engine.BitBtn1Click();
    nextTickUs_ = r.clock.nowUs + 150'000;
  }

  Rig r;
  int64_t nextTickUs_ = 0;
};

TEST_F(Wakeup, HuntsEvery31TicksOverAFiveStepCycleAndReturnsTo2400) {
  Start();
  const std::vector<std::pair<int, int>> hunts = {{31, 2400},  {62, 9600},  {93, 1200}, {124, 4800},
                                                  {155, 2400}, {186, 2400}, {217, 9600}};
  size_t next = 0;
  for (int tick = 1; tick <= 217; ++tick) {
    const size_t journalAt = r.journal.size();
    const Tick t = RunTick();
    ASSERT_FALSE(t.sent.empty());
    EXPECT_EQ(t.sent[0].c, '|');
    EXPECT_EQ(t.sent[0].speed, 2400);
    if (next < hunts.size() && tick == hunts[next].first) {
      const int speed = hunts[next++].second;
      std::string text;
      for (size_t i = 1; i < t.sent.size(); ++i) {
        text += t.sent[i].c;
        EXPECT_EQ(t.sent[i].speed, speed) << "tick " << tick;
      }
      EXPECT_EQ(text, "\rRESET\r") << "tick " << tick;
      // The CR goes out 100 ms before "RESET".
      EXPECT_EQ(t.sent[2].writtenUs - t.sent[1].writtenUs, 100'000);
      const std::string report = "Sending RESET at " + std::to_string(speed) + " kbps...";
      EXPECT_EQ(t.texts, (std::vector<std::string>{report, "Waiting for response..."}));
      // The line is back at 2400 before "Waiting for response..." shows.
      const std::vector<std::string> expected =
          speed == 2400
              ? std::vector<std::string>{"text " + report, "text Waiting for response..."}
              : std::vector<std::string>{"speed " + std::to_string(speed), "text " + report,
                                         "speed 2400", "text Waiting for response..."};
      EXPECT_EQ(std::vector<std::string>(r.journal.begin() + journalAt, r.journal.end()), expected);
      EXPECT_EQ(r.port.speed, 2400);
      EXPECT_EQ(r.engine.S.IdleTicks, 0);
    } else {
      EXPECT_EQ(t.sent.size(), 1u) << "tick " << tick;
      EXPECT_TRUE(t.texts.empty());
    }
  }
  EXPECT_EQ(next, hunts.size());
  // The "|" of a hunt tick drains at 2400 before the speed changes.
  EXPECT_FALSE(r.port.speedChangedWithOutputQueued);
}

TEST_F(Wakeup, HuntTickPausesInOrder) {
  Start();
  for (int i = 0; i < 30; ++i) RunTick();
  r.clock.pauses.clear();
  Tick hunt;
  ASSERT_EQ(TicksToNextHunt(&hunt), 1);
  // "|" needs 4.2 ms at 2400: one 5 ms poll; 20 ms; the CR at 2400 and
  // 100 ms; "RESET\r" needs 25 ms: three 10 ms polls; 50 ms.
  EXPECT_EQ(r.clock.pauses, (std::vector<int>{5, 20, 100, 10, 10, 10, 50}));
}

// A babble ("#x" for ever) makes the engine write a preamble for each "#":
// seconds of them wait in the buffer when the hunt comes. They are dropped
// there, not waited for on the window's thread: the hunt pauses as a quiet
// one does, and its "|" and reset command go out whole.
TEST_F(Wakeup, WhatABabbleLeftQueuedIsDroppedAtTheHuntNotWaitedFor) {
  Start();
  for (int i = 0; i < 140; ++i) {
    r.port.rx = "#x";
    r.engine.VaComm1RxChar();
  }
  ASSERT_EQ(r.panel.status, "Error occured, trying again...");
  ASSERT_GT(r.port.OutputPending(), 3000) << "the babble's preambles wait for the line";
  for (int i = 0; i < 30; ++i) RunTick();
  r.clock.pauses.clear();
  Tick hunt;
  ASSERT_EQ(TicksToNextHunt(&hunt), 1);
  // The character on the wire and the "|" need two 5 ms polls; then as a
  // quiet hunt: 20 ms, the CR and 100 ms, "RESET\r", 50 ms.
  EXPECT_EQ(r.clock.pauses, (std::vector<int>{5, 5, 20, 100, 10, 10, 10, 50}));
  std::string sent;
  for (const Sent& s : hunt.sent) sent += s.c;
  EXPECT_EQ(sent, "|\rRESET\r");
  EXPECT_GT(r.port.discarded, 2000);
  EXPECT_FALSE(r.port.speedChangedWithOutputQueued);
}

// The tick count and the cycle of speeds belong to the program's run, not to
// one upgrade: a second Start continues them.
TEST_F(Wakeup, SecondUpgradeContinuesTheCountAndTheCycle) {
  Start();
  Tick hunt;
  ASSERT_EQ(TicksToNextHunt(&hunt), 31);
  ASSERT_EQ(TicksToNextHunt(&hunt), 31);
  ASSERT_EQ(hunt.sent[1].speed, 9600);
  for (int i = 0; i < 10; ++i) RunTick();
  r.port.rx = "#";
  r.engine.VaComm1RxChar();
  r.StreamWithAcks(ExpectedAcks - 1);
  ASSERT_EQ(r.panel.status, "Upgrade OK");

  Start();
  ASSERT_EQ(TicksToNextHunt(&hunt), 21);
  EXPECT_EQ(hunt.sent[1].speed, 1200);
}

TEST_F(Wakeup, AfterAnErrorRestartTheHuntStartsAfreshAt2400) {
  Start();
  Tick hunt;
  TicksToNextHunt(&hunt);
  TicksToNextHunt(&hunt);  // 9600
  for (int i = 0; i < 7; ++i) RunTick();
  r.port.rx = "#!";  // handshake, then a stray character
  r.engine.VaComm1RxChar();
  ASSERT_EQ(r.panel.status, "Error occured, trying again...");
  ASSERT_EQ(TicksToNextHunt(&hunt), 31);
  EXPECT_EQ(hunt.sent[1].speed, 2400);
  ASSERT_EQ(TicksToNextHunt(&hunt), 31);
  EXPECT_EQ(hunt.sent[1].speed, 9600);
}

TEST_F(Wakeup, AfterAFailedStreamTheCountGoesOnFromTheHandshake) {
  Start();
  Tick hunt;
  TicksToNextHunt(&hunt);
  TicksToNextHunt(&hunt);
  TicksToNextHunt(&hunt);  // 1200
  for (int i = 0; i < 5; ++i) RunTick();
  r.port.rx = "#";
  r.engine.VaComm1RxChar();
  r.StreamWithAcks(0);
  ASSERT_EQ(r.panel.status, "Upgrade failed, trying again...");
  ASSERT_TRUE(r.panel.timerEnabled);
  ASSERT_EQ(TicksToNextHunt(&hunt), 26);
  EXPECT_EQ(hunt.sent[1].speed, 4800);
}

// A loader that never answers: once every speed has had the reset command
// twice (the ninth hunt, about 43 s after Start), the operator is told once
// what was tried and what to check, beside the status line, whose texts
// stay; the wake-up goes on as before. An answer takes the advice back, and
// a new wake-up counts afresh.
TEST(NoAnswer, IsSaidOnceAfterTwoWholeHuntsAndTheWakeUpGoesOn) {
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "an echo, but no \"#\"" : "silent");
    Rig r;
    r.engine.BitBtn1Click();
    int64_t nextTickUs = r.clock.nowUs + 150'000;
    std::vector<int> huntTicks;
    for (int tick = 1; tick <= 31 * 15; ++tick) {
      r.clock.nowUs = std::max(r.clock.nowUs, nextTickUs);
      nextTickUs = r.clock.nowUs + 150'000;
      const size_t sent = r.port.line.size(), advised = r.panel.advice.size();
      r.engine.Timer1Timer();
      if (r.port.line.size() - sent > 1) huntTicks.push_back(tick);
      if (echo && tick == 40) {
        r.port.rx = "RESET\r";
        r.engine.VaComm1RxChar();
      }
      if (r.panel.advice.size() != advised) {
        EXPECT_EQ(tick, 31 * 9) << "not right after the ninth hunt";
        EXPECT_EQ(r.panel.status, "Waiting for response...") << "the status texts stay";
      }
    }
    EXPECT_EQ(huntTicks.size(), 15u) << "the wake-up went on";
    EXPECT_TRUE(r.panel.timerEnabled);
    ASSERT_EQ(r.panel.advice.size(), 1u);
    const std::string& said = r.panel.advice[0];
    EXPECT_NE(said.find("twice at each of 2400, 9600, 1200 and 4800 bit/s"), std::string::npos);
    EXPECT_NE(said.find(echo ? "characters came back, but never the loader's \"#\""
                             : "nothing came back"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("powered and in its loader"), std::string::npos) << said;
    EXPECT_NE(said.find("cable"), std::string::npos) << said;
    EXPECT_NE(said.find("this is the device's port"), std::string::npos) << said;
    EXPECT_GE(r.panel.adviceTimesUs[0], 40'000'000);
    EXPECT_LE(r.panel.adviceTimesUs[0], 50'000'000);

    // The loader answers: the advice is taken back.
    r.port.rx = "#";
    r.engine.VaComm1RxChar();
    ASSERT_EQ(r.panel.advice.size(), 2u);
    EXPECT_EQ(r.panel.advice[1], "");
  }
}

}  // namespace
}  // namespace molta::test
