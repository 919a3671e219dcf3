// The main window: what a fresh window shows, its layout, the keyboard, and
// the report of an error that escapes a handler.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <QAccessible>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cerrno>
#include <fstream>
#include <optional>

#include "assistive.h"
#include "image.h"
#include "open_failure.h"
#include "port_folder.h"
#include "ports_at.h"
#include "qt_support.h"
#include "upgrade.h"

namespace molta::test {
namespace {

// A device template that leads nowhere, so that "Start!" fails to open.
FormOptions NoPorts() {
  FormOptions o;
  o.portPath = PortsAt("/nonexistent/molta-test-port%d");
  return o;
}

// COM1 a pseudo-terminal on which nobody answers (COM2..COM8 lead
// nowhere), for a window whose engine pauses take no time.
struct QuietCom1 {
  QuietCom1() {
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) ports.emplace(name);
  }
  ~QuietCom1() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  FormOptions Options() const {
    FormOptions o;
    o.portPath = ports->Paths();
    o.pause = [](int) {};
    return o;
  }
  int master = -1, slave = -1;
  std::optional<PortFolder> ports;
};

TEST(Window, FreshWindowIsReady) {
  TForm1 form(NoPorts());
  form.show();
  EXPECT_EQ(form.windowTitle(), "MOLTA - v. 1.3bp");
  EXPECT_EQ(form.SB1->currentMessage(), "Ready");
  EXPECT_EQ(form.RG1->ItemIndex(), 0);
  EXPECT_EQ(form.PB1->value(), 0);
  EXPECT_EQ(form.PB1->minimum(), 0);
  EXPECT_EQ(form.PB1->maximum(), ExpectedAcks);
  EXPECT_FALSE(form.PB1->isTextVisible());
  EXPECT_TRUE(form.BitBtn1->isEnabled());
  EXPECT_TRUE(form.RG1->isEnabled());
  EXPECT_TRUE(form.BitBtn2->isEnabled());
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_EQ(form.Timer1->interval(), 150);
  EXPECT_EQ(form.Timer1->timerType(), Qt::PreciseTimer);
  // Fixed single border, minimise but no maximise.
  EXPECT_EQ(form.size(), QSize(246, 183));
  EXPECT_EQ(form.minimumSize(), form.maximumSize());
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(form.SB1->isSizeGripEnabled());
  EXPECT_FALSE(form.windowIcon().isNull());
}

TEST(Window, ControlsStandWhereTheOperatorExpectsThem) {
  TForm1 form(NoPorts());
  form.show();
  struct Control {
    QWidget* widget;
    QRect geometry;
    QString text;
    bool bold;
  };
  const Control controls[] = {
      {form.Bevel1, {8, 13, 97, 92}, "", false},
      {form.Label3, {8, 16, 97, 13}, "KOLMEX", true},
      {form.Label4, {8, 32, 97, 13}, "Upgrade Utility", true},
      {form.Image1, {16, 48, 81, 33}, "", false},
      {form.Label2, {8, 82, 97, 17}, "Version 1.3bp", false},
      {form.RG1, {112, 8, 129, 97}, "COM Port", false},
      {form.PB1, {8, 112, 233, 16}, "", false},
      {form.BitBtn1, {8, 136, 113, 25}, "Start!", true},
      {form.BitBtn2, {128, 136, 113, 25}, "Exit", false},
      {form.SB1, {0, 164, 246, 19}, "", false},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE((c.widget->metaObject()->className() + QString(" ") + c.text).toStdString());
    EXPECT_EQ(c.widget->geometry(), c.geometry);
    EXPECT_EQ(c.widget->font().bold(), c.bold);
    EXPECT_EQ(c.widget->font().pointSize(), 8);
    if (auto* label = qobject_cast<QLabel*>(c.widget); label && !c.text.isEmpty()) {
      EXPECT_EQ(label->text(), c.text);
    }
    if (auto* button = qobject_cast<QPushButton*>(c.widget)) {
      EXPECT_EQ(button->text(), c.text);
      EXPECT_FALSE(button->icon().isNull());
    }
    if (auto* group = qobject_cast<QGroupBox*>(c.widget)) {
      EXPECT_EQ(group->title(), c.text);
    }
  }
  // Eight ports in two columns, filled column by column.
  const auto items = form.RG1->Items();
  ASSERT_EQ(items.size(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(items[i]->text(), QString("COM%1").arg(i + 1));
    EXPECT_EQ(items[i]->x() > items[0]->x(), i >= 4) << i;
    EXPECT_EQ(items[i]->y(), items[i % 4]->y()) << i;
    EXPECT_TRUE(form.RG1->contentsRect().contains(items[i]->geometry())) << i;
  }
}

// Tab goes from the selector to "Start!" to "Exit" and round again; arrow
// keys move the selection inside the selector.
TEST(Window, KeyboardReachesEveryControl) {
  TForm1 form(NoPorts());
  form.show();
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.RG1->Items()[0]->setFocus();
  std::vector<QWidget*> visited;
  for (int i = 0; i < 3; ++i) {
    visited.push_back(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(visited, (std::vector<QWidget*>{form.RG1->Items()[0], form.BitBtn1, form.BitBtn2}));
  EXPECT_EQ(QApplication::focusWidget(), form.RG1->Items()[0]);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
  EXPECT_EQ(form.RG1->ItemIndex(), 5) << "down to COM2, right to COM6";
}

TEST(Window, ProgressAboveTheMaximumShowsAFullBar) {
  TForm1 form(NoPorts());
  for (auto [given, shown] : {std::pair{1, 1}, {3457, 3457}, {3458, 3457}, {999999, 3457}}) {
    form.SetProgress(given);
    EXPECT_EQ(form.PB1->value(), shown) << given;
  }
}

TEST(Window, EnterPressesStartUnlessAnotherButtonHasTheFocus) {
  TForm1 form(NoPorts());
  form.RG1->SetItemIndex(4);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.RG1->Items()[4]->setFocus();
  QTest::keyClick(&form, Qt::Key_Return);
  EXPECT_EQ(form.SB1->currentMessage(), "Can't open specified port");
  EXPECT_TRUE(form.SB1->toolTip().startsWith("/nonexistent/molta-test-port4: "))
      << "COM5 opens port number 5: " << form.SB1->toolTip().toStdString();
  EXPECT_TRUE(form.BitBtn1->isEnabled());

  form.BitBtn2->setFocus();
  QTest::keyClick(form.BitBtn2, Qt::Key_Return);
  EXPECT_FALSE(form.isVisible()) << "Enter on Exit closes the window";
}

TEST(Window, EscapedErrorIsReportedOnceAndTheLoopGoesOn) {
  TForm1 form(NoPorts());
  form.show();
  int reports = 0;
  QString caption, text;
  QMessageBox::Icon icon{};
  OnNextMessageBox([&](QMessageBox* box) {
    ++reports;
    caption = box->windowTitle();
    text = box->text();
    icon = box->icon();
    // The same failure again while the report is open shows no second box.
    form.Dispatch([] { throw std::runtime_error("write /dev/ttyS0: Input/output error"); });
    QTimer::singleShot(50, box, [box] { box->button(QMessageBox::Ok)->click(); });
  });
  form.Dispatch([] { throw std::runtime_error("write /dev/ttyS0: Input/output error"); });
  ASSERT_TRUE(SpinUntil([&] { return reports == 1 && !QApplication::activeModalWidget(); }, 5000));
  EXPECT_EQ(caption, "MOLTA");
  EXPECT_EQ(text, "write /dev/ttyS0: Input/output error");
  EXPECT_EQ(icon, QMessageBox::Critical);
  // The loop goes on: a timer still fires, and the repeat was not shown.
  bool ticked = false;
  QTimer::singleShot(20, [&] { ticked = true; });
  EXPECT_TRUE(SpinUntil([&] { return ticked; }, 2000));
  EXPECT_EQ(reports, 1);
  // A different error is reported.
  OnNextMessageBox([&](QMessageBox* box) {
    ++reports;
    box->button(QMessageBox::Ok)->click();
  });
  form.Dispatch([] { throw std::runtime_error("another"); });
  EXPECT_TRUE(SpinUntil([&] { return reports == 2; }, 5000));
}

// Answers every error report with OK, recording its text; `insideFirst`
// runs once while the first box is open.
class ReportAnswerer {
 public:
  explicit ReportAnswerer(std::function<void()> insideFirst = {})
      : insideFirst_(std::move(insideFirst)) {
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A box may be made at the address of the one before: mark each seen.
      if (!box || !box->isVisible() || box->property("answered").toBool()) return;
      box->setProperty("answered", true);
      shown.push_back(box->text());
      if (shown.size() == 1 && insideFirst_) insideFirst_();
      box->button(QMessageBox::Ok)->click();
    });
    poll_.start();
  }
  // Until every box that is due has been shown and closed.
  void Settle() {
    QTest::qWait(50);
    while (QApplication::activeModalWidget()) QTest::qWait(50);
  }
  std::vector<QString> shown;

 private:
  std::function<void()> insideFirst_;
  QTimer poll_;
};

// One box at a time; a different error is shown after the one in front of
// it; the same error is muted while the failure goes on, and shown again
// once the port has worked in between.
TEST(Window, ErrorReportsOneAtATimeNoneLostNoneRepeated) {
  const QString A = "tcsetattr /dev/ttyS0: Invalid argument";
  const QString B = "write /dev/ttyS0: Input/output error";
  const QString C = "read /dev/ttyS0: Input/output error";
  struct Step {
    const QString* error;  // nullptr: the port has worked
  };
  const Step worked{nullptr};
  struct Case {
    const char* name;
    std::vector<Step> insideFirst;  // while A's box is open
    std::vector<Step> after;        // once every box is closed
    std::vector<QString> shown;
  };
  const Case cases[] = {
      {"two different errors while a box is open", {{&B}, {&C}}, {}, {A, B, C}},
      {"the same error on every tick", {{&A}, {&A}, {&A}}, {{&A}, {&A}}, {A}},
      {"the same error after the port worked, while its box is open",
       {{&A}, worked, {&A}, {&A}},
       {{&A}},
       {A, A}},
      {"the same error after the port worked, the box closed", {}, {worked, {&A}, {&A}}, {A, A}},
      {"an error still waiting for its box is shown once", {{&B}, worked, {&B}}, {}, {A, B}},
      {"errors muted in turn", {{&B}, {&A}}, {{&B}, {&C}, {&A}}, {A, B, C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TForm1 form(NoPorts());
    form.show();
    const auto run = [&form](const std::vector<Step>& steps) {
      for (const Step& step : steps) {
        if (!step.error) {
          form.PortWorked();
          continue;
        }
        const std::string text = step.error->toStdString();
        form.Dispatch([&text] { throw SerialError(text); });
      }
    };
    ReportAnswerer answerer([&] { run(c.insideFirst); });
    form.Dispatch([&] { throw SerialError(A.toStdString()); });
    ASSERT_TRUE(SpinUntil([&] { return !answerer.shown.empty(); }, 5000));
    answerer.Settle();
    run(c.after);
    answerer.Settle();
    EXPECT_EQ(answerer.shown, c.shown);
  }
}

// The loader's silence is explained beside the status line, whose texts
// stay, until it answers.
TEST(Window, NoAnswerAdviceStandsOnTheStatusBarUntilTheLoaderAnswers) {
  TForm1 form(NoPorts());
  form.show();
  Panel& panel = form;
  panel.NoAnswer("No answer from the KOLMEX's loader: check the cable.");
  EXPECT_EQ(form.SB1->currentMessage(), "Ready");
  EXPECT_TRUE(
      form.SB1->toolTip().endsWith(": No answer from the KOLMEX's loader: check the cable."))
      << form.SB1->toolTip().toStdString();
  EXPECT_EQ(form.SB1->accessibleDescription(), form.SB1->toolTip());
  panel.NoAnswer("");
  EXPECT_EQ(form.SB1->toolTip(), "");
}

TEST(OpenFailure, ReasonNamesTheDeviceTheSystemsWordsAndTheFix) {
  struct Case {
    const char* what;
    const char* device;
    int code;
    int com;
    const char* reason;
  };
  const Case cases[] = {
      {"open /dev/ttyS2: No such file or directory", "/dev/ttyS2", ENOENT, 3,
       "/dev/ttyS2: No such file or directory\nNo serial port at COM3."},
      {"open /dev/ttyS4: Input/output error", "/dev/ttyS4", EIO, 5,
       "/dev/ttyS4: Input/output error\nNo serial port at COM5."},
      {"open COM3: no serial port at COM3", "COM3", ENODEV, 3, "COM3: no serial port at COM3"},
      {"open /dev/ttyUSB0: Permission denied", "/dev/ttyUSB0", EACCES, 1,
       "/dev/ttyUSB0: Permission denied\nAdd yourself to the dialout group and log in again "
       "(sudo usermod -aG dialout $USER)."},
      {"flock /dev/ttyS0: Resource temporarily unavailable", "/dev/ttyS0", EWOULDBLOCK, 1,
       "/dev/ttyS0: Resource temporarily unavailable\nAnother program holds the port."},
      {"open /dev/ttyS0: Device or resource busy", "/dev/ttyS0", EBUSY, 1,
       "/dev/ttyS0: Device or resource busy\nAnother program holds the port."},
      {"tcsetattr /dev/ttyS0: Invalid argument", "/dev/ttyS0", EINVAL, 1,
       "/dev/ttyS0: Invalid argument"},
      {"something else entirely", "", 0, 1, "something else entirely"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OpenFailureReason(c.what, c.device, c.code, ComNumber::Of(c.com)), c.reason)
        << c.what;
}

// The real failures reach the status bar's tooltip and accessible
// description; a Start that opens takes them away, and counts as the port
// having worked.
TEST(Window, WhyThePortDidNotOpenStandsOnTheStatusBar) {
  QuietCom1 com1;
  ASSERT_TRUE(com1.ports.has_value());
  PortFolder& ports = *com1.ports;
  TForm1 form(com1.Options());
  form.show();

  form.RG1->SetItemIndex(1);  // COM2: nothing there
  form.BitBtn1->click();
  EXPECT_EQ(form.SB1->currentMessage(), "Can't open specified port");
  const QString nothing = QString::fromStdString(ports.Path(2)) +
                          ": No such file or directory\nNo serial port at COM2.";
  EXPECT_EQ(form.SB1->toolTip(), nothing);
  EXPECT_EQ(form.SB1->accessibleDescription(), nothing);

  form.RG1->SetItemIndex(0);  // COM1, held by another program
  {
    TVaComm other;
    other.Open(ports.Path(1));
    form.BitBtn1->click();
    EXPECT_EQ(form.SB1->currentMessage(), "Can't open specified port");
    // It holds the lock, so it is named.
    char self[32] = {};
    std::ifstream("/proc/self/comm").getline(self, sizeof self);
    EXPECT_TRUE(form.SB1->toolTip().endsWith(
        QString("\nAnother program holds the port: %1 (pid %2).").arg(self).arg(getpid())))
        << form.SB1->toolTip().toStdString();
    EXPECT_TRUE(form.SB1->toolTip().contains("/molta-ports-"));
  }

  ReportAnswerer answerer;
  const auto fail = [&form] { form.Dispatch([] { throw SerialError("write x: gone"); }); };
  fail();
  ASSERT_TRUE(SpinUntil([&] { return answerer.shown.size() == 1; }, 5000));
  answerer.Settle();
  fail();
  answerer.Settle();
  EXPECT_EQ(answerer.shown.size(), 1u);

  form.BitBtn1->click();  // the other program has let go
  EXPECT_EQ(form.SB1->currentMessage(), "Waiting for response...");
  EXPECT_TRUE(form.SB1->toolTip().isEmpty());
  EXPECT_TRUE(form.SB1->accessibleDescription().isEmpty());
  fail();
  answerer.Settle();
  EXPECT_EQ(answerer.shown.size(), 2u) << "shown again: the port has opened since";
  form.Timer1->stop();
  form.VaComm1.Close();
}

}  // namespace
}  // namespace molta::test

namespace molta::test {
namespace {

// What a screen reader asks the window for: a frame titled as the window,
// a status bar whose name and text are the line's text, buttons named by
// their captions with their access keys as key bindings.
TEST(WindowHeard, ScreenReaderFindsAFrameAStatusLineAndTheAccessKeys) {
  TForm1 form(NoPorts());
  form.show();
  QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(&form);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->role(), QAccessible::Window);
  EXPECT_EQ(frame->text(QAccessible::Name), "MOLTA - v. 1.3bp");
  QAccessibleInterface* line = QAccessible::queryAccessibleInterface(form.SB1);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->role(), QAccessible::StatusBar);
  ASSERT_NE(line->textInterface(), nullptr);
  for (const char* text : {"Ready", "Waiting for response...", "Error occured, trying again..."}) {
    form.Napis(text);
    EXPECT_EQ(line->text(QAccessible::Name), text);
    EXPECT_EQ(line->textInterface()->text(0, line->textInterface()->characterCount()), text);
  }
  const struct {
    QPushButton* button;
    const char* caption;
    const char* key;
  } buttons[] = {{form.BitBtn1, "Start!", "Alt+S"}, {form.BitBtn2, "Exit", "Alt+X"}};
  for (const auto& b : buttons) {
    QAccessibleInterface* i = QAccessible::queryAccessibleInterface(b.button);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(b.button->text(), b.caption) << "the caption keeps no ampersand";
    EXPECT_EQ(i->role(), QAccessible::PushButton);
    EXPECT_EQ(i->text(QAccessible::Name), b.caption);
    ASSERT_NE(i->actionInterface(), nullptr);
    EXPECT_EQ(i->actionInterface()->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
              QStringList{b.key});
  }
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(form.BitBtn1)->state().defaultButton);
}

// Said once when they come, without the focus moving: the end, the error
// lines and why the port was refused; the other texts are only read.
TEST(WindowHeard, TheEndAndTheTroubleAreAnnouncedAndTheRestIsNot) {
  TForm1 form(NoPorts());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  auto* line = static_cast<TStatusLine*>(form.SB1);
  QWidget* focus = QApplication::focusWidget();
  const struct {
    const char* text;
    bool announced;
  } cases[] = {{"Opening COM port...", false},
               {"Sending RESET at 9600 kbps...", false},
               {"Waiting for response...", false},
               {"Sending data...", false},
               {"Error occured, trying again...", true},
               {"Upgrade failed, trying again...", true},
               {"Upgrade OK", true}};
  for (const auto& c : cases) {
    form.Napis(c.text);
    EXPECT_EQ(line->Announced(), c.announced ? QString(c.text) : QString()) << c.text;
    EXPECT_EQ(QApplication::focusWidget(), focus) << c.text;
  }
  form.RG1->SetItemIndex(3);
  form.BitBtn1->click();
  EXPECT_EQ(form.SB1->currentMessage(), "Can't open specified port");
  EXPECT_EQ(line->Announced(), "Can't open specified port\n" + form.SB1->toolTip());
  EXPECT_TRUE(form.SB1->toolTip().startsWith("/nonexistent/molta-test-port3: "));
  form.NoAnswer("No answer from the KOLMEX's loader: check the cable.");
  EXPECT_TRUE(line->Announced().endsWith(": No answer from the KOLMEX's loader: check the cable."))
      << line->Announced().toStdString();
  EXPECT_EQ(QApplication::focusWidget(), focus);
}

// The keyboard: the focus never falls to nothing as "Start!" and the ports
// are disabled, and comes back to the port picked when they return; the
// access keys press the buttons; Escape does nothing.
TEST(WindowHeard, FocusStaysOnAControlAndTheKeysDoNoHarm) {
  QuietCom1 com1;
  ASSERT_TRUE(com1.ports.has_value());
  TForm1 form(com1.Options());
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  form.RG1->Items()[0]->setFocus();

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.SB1->currentMessage(), "Ready");

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);  // Enter on COM1
  EXPECT_EQ(form.SB1->currentMessage(), "Waiting for response...");
  EXPECT_FALSE(form.BitBtn1->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), form.BitBtn2) << "on Exit, the one control left";
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.State().Active) << "Escape leaves the upgrade running";

  form.SetStartEnabled(true);  // as "Upgrade OK" does
  EXPECT_EQ(QApplication::focusWidget(), form.RG1->Items()[0]) << "back on the port picked";

  form.Timer1->stop();
  form.VaComm1.Close();
  form.RG1->SetItemIndex(2);  // COM3: nothing there
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
  EXPECT_EQ(form.SB1->currentMessage(), "Can't open specified port") << "Alt+S pressed Start!";
  EXPECT_EQ(form.BitBtn1->text(), "Start!");
  EXPECT_EQ(QApplication::focusWidget(), form.BitBtn1);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_X, Qt::AltModifier);
  EXPECT_FALSE(form.isVisible()) << "Alt+X pressed Exit";
}

// A larger font grows every control and the window by one factor, edges
// rounded so neighbours stay neighbours; the layout's own is untouched at 1.
TEST(WindowHeard, LargerFontsGrowTheWholeLayoutByOneFactor) {
  TForm1 plain(NoPorts());
  TForm1 grown(NoPorts());
  GrowLayout(&grown, 1.5);
  EXPECT_EQ(plain.size(), QSize(246, 183));
  EXPECT_EQ(grown.size(), QSize(369, 275));
  const auto children = plain.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  const auto scaled = grown.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(children.size(), scaled.size());
  for (qsizetype i = 0; i < children.size(); ++i) {
    const QRect a = children[i]->geometry(), b = scaled[i]->geometry();
    SCOPED_TRACE(children[i]->metaObject()->className());
    EXPECT_EQ(b.left(), std::lround(a.left() * 1.5));
    EXPECT_EQ(b.top(), std::lround(a.top() * 1.5));
    EXPECT_EQ(b.left() + b.width(), std::lround((a.left() + a.width()) * 1.5));
    EXPECT_EQ(b.top() + b.height(), std::lround((a.top() + a.height()) * 1.5));
  }
  EXPECT_EQ(grown.BitBtn1->iconSize(), plain.BitBtn1->iconSize() * 1.5);
  EXPECT_EQ(grown.SB1->geometry().bottom(), grown.height() - 1) << "docked along the bottom";
}

// The engine's pause runs nothing of MOLTA's: no timer, no queued call.
TEST(WindowHeard, ThePauseRunsNoTimerAndNoQueuedCall) {
  bool ticked = false, called = false;
  QTimer timer;
  timer.setInterval(0);
  QObject::connect(&timer, &QTimer::timeout, [&] { ticked = true; });
  timer.start();
  QObject receiver;
  QMetaObject::invokeMethod(
      &receiver, [&] { called = true; }, Qt::QueuedConnection);
  BlockingPause(60);
  EXPECT_FALSE(ticked);
  EXPECT_FALSE(called);
  QCoreApplication::processEvents();
  EXPECT_TRUE(ticked && called) << "they run after it";
}

}  // namespace
}  // namespace molta::test
