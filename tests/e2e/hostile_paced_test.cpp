// A device that babbles never takes the program from its operator. With the
// line's pace kept, as installed: the window's "Exit" and SIGTERM, and
// molta-batch's Ctrl-C and --timeout, act within a second whatever comes
// down the line (paced_test.cpp shows the upgrade going on once the device
// behaves).
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "child.h"
#include "rig.h"
#include "stop_signals.h"

namespace molta::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// "#x" again and again: every "#" looks like the loader's handshake, which
// makes MOLTA write its 28-character preamble, and every "x" like an error
// that sends it back to waking.
BridgeOptions AnswersTheFirstTickWithHashX2048Times() {
  BridgeOptions b;
  b.babble = "#x";
  b.babbleTimes = 2048;
  return b;
}
BridgeOptions BabblesHashXFor(std::chrono::milliseconds d) {
  BridgeOptions b;
  b.babble = "#x";
  b.babbleFor = d;
  return b;
}

// The babble has begun and gone on for `into`; `meanwhile` runs all along
// (a terminal reading a program's output).
bool IntoTheBabble(
    const Bridge& bridge, std::chrono::milliseconds into,
    const std::function<void()>& meanwhile = [] {}) {
  if (!SpinUntil(
          [&] {
            meanwhile();
            return bridge.BabbleBegan() != Clock::time_point{};
          },
          30000))
    return false;
  const auto at = bridge.BabbleBegan() + into;
  SpinUntil(
      [&] {
        meanwhile();
        return Clock::now() >= at;
      },
      60000);
  return true;
}

struct WindowCase {
  const char* name;
  BridgeOptions line;
  bool sigterm;  // else "Exit", its question answered Yes
};
// "Exit" during a stream asks its question, and after a Yes the stream ends
// the program at its next check point, or once the line has taken nothing
// for a second (the window looks every 100 ms); a babble may give the
// stream no next character for as long as it lasts. Should the first Yes
// not end it within that bound, the operator's next "Exit" ends the
// program at once. SIGTERM ends it at once.
void PrintTo(const WindowCase& c, std::ostream* os) {
  *os << c.name;
}

class BabbleAndTheWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(BabbleAndTheWindow, EachStopEndsItWithinItsBound) {
  const WindowCase& c = GetParam();
  kolmex::Options quiet = Device::Quick();
  quiet.silent = true;  // only the babble answers
  FormOptions form;     // the pace kept, as installed
  form.pause = BlockingPause;
  int asked = 0;
  form.askExit = [&] {
    ++asked;
    return true;
  };
  EndToEnd e(quiet, form, c.line);
  ASSERT_FALSE(e.bridge->Path().empty());
  if (c.sigterm) {
    ASSERT_TRUE(EndOnStopSignals(*e.window));
  }
  e.Start();
  ASSERT_TRUE(IntoTheBabble(*e.bridge, 1s));

  // A stalled line's bound, the window's look at it and a busy machine's
  // slack; a stop that acts at once has a second.
  constexpr qint64 kFirstYesMs = molta::StopWait::kStallMs + 100 + 400;
  qint64 boundMs = 1000;
  QElapsedTimer took;
  took.start();
  if (c.sigterm) {
    ASSERT_EQ(raise(SIGTERM), 0);
  } else {
    e.window->BitBtn2->click();
    if (asked > 0) boundMs = kFirstYesMs;
    if (asked > 0 && !SpinUntil([&] { return !e.window->VaComm1.Active(); }, kFirstYesMs)) {
      std::printf("%s: Yes given; still streaming after %lld ms, Exit again\n", c.name,
                  static_cast<long long>(took.elapsed()));
      ADD_FAILURE() << "the first Yes did not end the program within its bound";
      took.restart();
      boundMs = 1000;
      e.window->BitBtn2->click();
      EXPECT_EQ(asked, 1) << "asked again after a Yes";
    }
  }
  EXPECT_TRUE(SpinUntil([&] { return !e.window->VaComm1.Active(); }, 60000));
  std::printf("%s: the port let go %.3f s after the operator asked\n", c.name,
              static_cast<double>(took.elapsed()) / 1000);
  EXPECT_LT(took.elapsed(), boundMs);
  if (!c.sigterm) {
    EXPECT_TRUE(SpinUntil([&] { return !e.window->isVisible(); }, 1000)) << "the window stays";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, BabbleAndTheWindow,
    ::testing::Values(
        WindowCase{"HashX2048TimesExit", AnswersTheFirstTickWithHashX2048Times(), false},
        WindowCase{"HashX2048TimesSigterm", AnswersTheFirstTickWithHashX2048Times(), true},
        WindowCase{"ThirtySecondsOfHashXExit", BabblesHashXFor(30s), false},
        WindowCase{"ThirtySecondsOfHashXSigterm", BabblesHashXFor(30s), true}),
    [](const auto& info) { return std::string(info.param.name); });

// molta-batch as installed, against the same devices: --timeout 5 ends the
// run by 6 s, a Ctrl-C within a second.
TEST(BabbleAndMoltaBatch, TimeoutAndCtrlCEndTheRunInTime) {
  struct Case {
    const char* name;
    BridgeOptions line;
    bool ctrlC;  // else --timeout 5
  };
  const Case cases[] = {
      {"2048 times, --timeout", AnswersTheFirstTickWithHashX2048Times(), false},
      {"2048 times, Ctrl-C", AnswersTheFirstTickWithHashX2048Times(), true},
      {"30 s, --timeout", BabblesHashXFor(30s), false},
      {"30 s, Ctrl-C", BabblesHashXFor(30s), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kolmex::Options quiet = Device::Quick();
    quiet.silent = true;
    kolmex::Emulator device(quiet);
    Bridge bridge(device.SlavePath(), c.line);
    ASSERT_FALSE(bridge.Path().empty());
    QTemporaryDir state;
    std::vector<std::string> argv = {MOLTA_BATCH_PATH};
    if (!c.ctrlC) {
      argv.push_back("--timeout");
      argv.push_back("5");
    }
    argv.push_back(bridge.Path());
    const auto started = Clock::now();
    Child batch(argv, {{"XDG_STATE_HOME", state.path().toStdString()}});
    ASSERT_TRUE(batch.Started());
    std::optional<int> status;
    if (c.ctrlC) {
      ASSERT_TRUE(IntoTheBabble(bridge, 1s, [&] { batch.Output(); }));
      const auto asked = Clock::now();
      batch.Kill(SIGINT);
      status = batch.Wait(60000);
      const double took = std::chrono::duration<double>(Clock::now() - asked).count();
      std::printf("%s: ended %.3f s after the Ctrl-C\n", c.name, took);
      EXPECT_LT(took, 1.0) << batch.Output();
    } else {
      status = batch.Wait(60000);
      const double took = std::chrono::duration<double>(Clock::now() - started).count();
      std::printf("%s: ended %.3f s after it started\n", c.name, took);
      EXPECT_LT(took, 6.0) << batch.Output();
    }
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status)) << batch.Output();
    EXPECT_GT(bridge.FromProgram(), 0) << "it never reached the line";
  }
}

}  // namespace
}  // namespace molta::test
