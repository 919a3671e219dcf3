// Leaving during an upgrade: the exit question, the check points that end
// the program, and a device that hangs up in the middle of the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <optional>
#include <vector>

#include "rig.h"

namespace molta::test {
namespace {

using namespace std::chrono_literals;

using Line = std::vector<kolmex::Emulator::Rx>;

// Characters of the image text on the line since the preamble (the image
// itself holds no "|").
size_t StreamedSincePreamble(const Line& rx) {
  for (size_t i = rx.size(); i-- > 0;)
    if (rx[i].c == '|') return rx.size() - i - 1;
  return 0;
}

// What the device read of all MOLTA wrote, once MOLTA has let the port go:
// the test opens the port (which fails while MOLTA holds it) and writes a
// byte of its own, which the line carries after all of MOLTA's; the device
// has read them all once it reads that one. Nothing when the port stays
// held or the byte never arrives.
std::optional<Line> LineAfterMolta(EndToEnd& e) {
  TVaComm other;

  // The device clears the exclusive mode of a closed descriptor a moment after.
  const bool opened = SpinUntil(
      [&] {
        if (other.Active()) return true;
        try {
          other.Open(e.ports.Path(1));
          return true;
        } catch (const SerialError&) {
          return false;
        }
      },
      5000);
  if (!opened) return std::nullopt;
  constexpr unsigned char kMarker = 0x01;
  other.PutChar(static_cast<char>(kMarker));
  Line rx;
  if (!SpinUntil(
          [&] {
            rx = e.emulator.Received();
            return !rx.empty() && rx.back().c == kMarker;
          },
          5000))
    return std::nullopt;
  rx.pop_back();
  return rx;
}

bool WaitForProgress(EndToEnd& e, int atLeast) {
  return SpinUntil([&] { return e.window->PB1->value() >= atLeast; }, 20000);
}

TEST(Exit, YesDuringTheStreamEndsTheProgramRightAfterTheNextCheckPoint) {
  EndToEnd e;
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Sending data...", 10000));
  ASSERT_TRUE(WaitForProgress(e, 200));
  bool asked = false;
  OnNextMessageBox([&](QMessageBox* box) {
    asked = true;
    EXPECT_EQ(box->windowTitle(), "Warning");
    EXPECT_EQ(box->text(), "Upgrade is in progress. Exit now?");
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    QAbstractButton* yes = ButtonNamed(box, "&Yes");
    QAbstractButton* no = ButtonNamed(box, "&No");
    ASSERT_TRUE(yes && no);
    EXPECT_LT(yes->mapToGlobal(QPoint()).x(), no->mapToGlobal(QPoint()).x());
    EXPECT_EQ(box->defaultButton(), yes);
    EXPECT_EQ(box->escapeButton(), no);
    const QPoint centre = box->screen()->geometry().center();
    EXPECT_LE((box->frameGeometry().center() - centre).manhattanLength(), 40);
    QTest::keyClick(box, Qt::Key_Return);  // Enter answers Yes
  });
  e.window->BitBtn2->click();
  EXPECT_TRUE(asked);
  ASSERT_TRUE(SpinUntil([&] { return !e.window->isVisible(); }, 10000));
  const std::optional<Line> line = LineAfterMolta(e);
  ASSERT_TRUE(line) << "the port is released";
  EXPECT_EQ(StreamedSincePreamble(*line) % 150, 1u) << "the line stops at a check point";
  EXPECT_EQ(e.emulator.CompletedImages(), 0);
}

TEST(Exit, NoLeavesTheStreamRunningAndTheNextCloseAsksAgain) {
  EndToEnd e;
  e.Start();
  ASSERT_TRUE(WaitForProgress(e, 100));
  int asked = 0;
  for (int i = 0; i < 2; ++i) {
    OnNextMessageBox([&](QMessageBox* box) {
      ++asked;
      QTest::keyClick(box, Qt::Key_Escape);  // Escape answers No
    });
    const int before = e.window->PB1->value();
    EXPECT_FALSE(e.window->close());
    EXPECT_TRUE(e.window->isVisible());
    EXPECT_TRUE(WaitForProgress(e, before + 100)) << "the stream goes on";
  }
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(e.window->State().ExitPending);
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 30000));
  EXPECT_TRUE(e.ImageIntact());
}

TEST(Exit, ClosingWhileWakingEndsAtOnceWithoutAQuestion) {
  kolmex::Options silent = Device::Quick();
  silent.silent = true;
  EndToEnd e(silent);
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Waiting for response...", 2000));
  QSignalSpy ticks(e.window->Timer1, &QTimer::timeout);
  ASSERT_TRUE(SpinUntil([&] { return ticks.count() >= 2; }, 5000)) << "waking";
  EXPECT_TRUE(e.window->close());
  // The port released (the test holds it now) and the ticks stopped: no
  // tick can reach the line after the close.
  ASSERT_TRUE(LineAfterMolta(e)) << "the port is released";
  EXPECT_FALSE(e.window->Timer1->isActive()) << "no tick after the close";
}

// A Yes given after the stream had already ended in "Upgrade OK" belongs to
// that upgrade: the operator's next "Start!" runs to its end with the window
// open. A Yes during the next stream still ends the program at a check point.
TEST(Exit, LateYesLeavesTheNextUpgradeAloneAndALaterYesStillEnds) {
  EndToEnd e;
  e.Start();
  ASSERT_TRUE(WaitForProgress(e, 200));
  bool answered = false;
  OnNextMessageBox([&](QMessageBox* box) {
    // The question stays open until the stream has ended.
    EXPECT_TRUE(e.WaitForStatus("Upgrade OK", 60000));
    QTest::keyClick(box, Qt::Key_Return);
    answered = true;
  });
  EXPECT_FALSE(e.window->close());
  ASSERT_TRUE(answered);
  EXPECT_TRUE(e.window->isVisible());
  EXPECT_TRUE(e.window->State().ExitPending);

  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 60000, 2)) << "the new upgrade runs to its end";
  EXPECT_TRUE(e.window->isVisible());
  EXPECT_EQ(e.emulator.CompletedImages(), 2);
  EXPECT_TRUE(e.ImageIntact());

  e.Start();
  ASSERT_TRUE(WaitForProgress(e, 200));
  OnNextMessageBox([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
  EXPECT_FALSE(e.window->close());
  ASSERT_TRUE(SpinUntil([&] { return !e.window->isVisible(); }, 10000));
  const std::optional<Line> line = LineAfterMolta(e);
  ASSERT_TRUE(line) << "the port is released";
  EXPECT_EQ(StreamedSincePreamble(*line) % 150, 1u) << "the line stops at a check point";
  EXPECT_EQ(e.emulator.CompletedImages(), 2);
}

// The device stops reading mid-stream and the line fills: no check point
// can come. A Yes still ends the program, once the line has taken nothing
// for a second, and the port is free.
TEST(Exit, YesEndsTheProgramWhenTheLineTakesNothingMore) {
  kolmex::Options o = Device::Quick();
  o.stallAfter = 2000;
  o.stallMs = 600000;
  EndToEnd e(o);
  // A look at the line, opened before the window takes the port: it tells
  // when the line is full (no POLLOUT for a while).
  const int look =
      ::open(e.emulator.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Sending data...", 10000));
  ASSERT_TRUE(SpinUntil(
      [&] {
        pollfd p{look, POLLOUT, 0};
        return ::poll(&p, 1, 100) == 0;
      },
      30000))
      << "the line never filled";
  OnNextMessageBox([](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
  e.window->BitBtn2->click();
  const auto yes = std::chrono::steady_clock::now();
  EXPECT_TRUE(e.window->State().ExitPending);
  ASSERT_TRUE(SpinUntil([&] { return !e.window->isVisible(); }, 10000))
      << "the exit waited for a check point that never comes";
  const auto took = std::chrono::steady_clock::now() - yes;
  std::printf(
      "Yes on a full line ended the program in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 3s);
  TVaComm other;
  EXPECT_NO_THROW(other.Open(e.emulator.SlavePath())) << "the port is released";
  ::close(look);
}

// The device vanishes in the middle of the stream: the operator sees the
// error once, the program neither crashes nor spins, and can still leave.
TEST(Exit, HangUpInTheStreamIsReportedAndTheOperatorCanLeave) {
  kolmex::Options o = Device::Quick();
  o.hangupAfter = 20000;
  EndToEnd e(o);
  QString report;
  OnNextMessageBox([&](QMessageBox* box) {
    report = box->text();
    EXPECT_EQ(box->windowTitle(), "MOLTA");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    box->button(QMessageBox::Ok)->click();
  });
  e.Start();
  ASSERT_TRUE(SpinUntil([&] { return !report.isEmpty(); }, 20000));
  EXPECT_TRUE(report.contains(QString::fromStdString(e.emulator.SlavePath())) ||
              report.contains("ttyS0"))
      << report.toStdString();
  EXPECT_LT(CpuSecondsWhileRunning(1000), 0.3) << "no spinning after the hang-up";
  // Back to waking for the device's return: nothing is streaming, so a
  // close goes through at once, without a question.
  EXPECT_FALSE(e.window->State().Streaming);
  EXPECT_TRUE(e.window->close());
}

}  // namespace
}  // namespace molta::test
