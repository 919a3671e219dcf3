// Leaving during an upgrade: the exit question, the check points that end
// the program, and a device that hangs up in the middle of the stream.
#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>

#include "rig.h"

namespace molta::test {
namespace {

using namespace std::chrono_literals;

// Characters of the image text the device has read since the preamble (the
// image itself holds no "|").
size_t StreamedSincePreamble(const kolmex::Emulator& emu) {
  const auto rx = emu.Received();
  for (size_t i = rx.size(); i-- > 0;)
    if (rx[i].c == '|') return rx.size() - i - 1;
  return 0;
}

// Passes time with the event loop turning, so that a tick or a round of serial events that
// should have stopped would still come while a test waits for a quiet line.
void Loop(int ms) {
  QTest::qWait(ms);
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
  WaitForQuietLine(e.emulator, 300, Loop);
  EXPECT_EQ(StreamedSincePreamble(e.emulator) % 150, 1u) << "the line stops at a check point";
  EXPECT_EQ(e.emulator.CompletedImages(), 0);
  TVaComm other;
  other.SetDeviceName(e.ports.Template());
  other.SetPortNum(1);
  EXPECT_NO_THROW(other.Open()) << "the port is released";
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
  QTest::qWait(400);
  EXPECT_TRUE(e.window->close());
  // Ticks come every 150 ms while waking: a quiet line means they stopped.
  const size_t atClose = WaitForQuietLine(e.emulator, 300, Loop);
  QTest::qWait(300);
  EXPECT_EQ(e.emulator.ReceivedCount(), atClose) << "no tick after the close";
  TVaComm other;
  other.SetDeviceName(e.ports.Template());
  other.SetPortNum(1);
  EXPECT_NO_THROW(other.Open());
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
  WaitForQuietLine(e.emulator, 300, Loop);
  EXPECT_EQ(StreamedSincePreamble(e.emulator) % 150, 1u) << "the line stops at a check point";
  EXPECT_EQ(e.emulator.CompletedImages(), 2);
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
