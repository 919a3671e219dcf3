// The main window: the operator's controls, the status line, the serial port
// and the timer, and the wiring of their events to the upgrade engine.
//
// How it works. TForm1 holds every component and forwards every event to the
// engine on the UI thread: "Start!" to BitBtn1Click, the timer to
// Timer1Timer, the port's batches to VaComm1RxChar / VaComm1TxEmpty, and any
// request to close the window to the exit guard (FormClose). No upgrade state
// lives in the widgets. An error that escapes a handler is reported after the
// handler has returned, in a box captioned "MOLTA", and the event loop goes on:
// one box at a time, different errors one after the other in the order they
// came; an error already shown is not shown again until the port has worked
// in between (PortWorked). Why a port did not open stands on the status
// bar's tooltip and accessible description. What a screen reader finds and
// hears, the keys and the growth with larger fonts are assistive.h's. Outside the window
// (desktop.h) the dock entry shows the progress, and "Upgrade OK" and error reports are notified
// while none of MOLTA's windows is the active one.
#pragma once

#include <QGroupBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "com_watch.h"
#include "desktop.h"
#include "engine.h"
#include "engine_port.h"
#include "vacomm.h"

class QAbstractButton;
class QButtonGroup;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTimer;

namespace molta {

// A group of radio buttons in columns, read by the index of the checked one.
class TRadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  TRadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent);
  int ItemIndex() const;
  void SetItemIndex(int index);
  QList<QAbstractButton*> Items() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QButtonGroup* group_;
  int columns_;
};

// The engine's pauses as the program has them: a blocking sleep on the
// window's thread, the line going on meanwhile.
void BlockingPause(int ms);

// What the window takes from whoever creates it. The program itself uses the
// defaults; the demo and the tests point the ports elsewhere and answer the
// exit question themselves.
struct FormOptions {
  // Where the machine's devices are looked up ("/" but in tests).
  std::string root = "/";
  // The device behind a COM number, "" for none. Empty: the machine's COM
  // numbers (comports.h); the demo and tests give their own.
  std::function<std::string(ComNumber n)> portPath;
  // Keep the line's pace on ports that keep none (pseudo-terminals). The
  // program always does; the demo and tests may switch it off to stay quick.
  bool keepPace = true;
  std::function<bool()> askExit;  // empty: the modal question
  Pause pause;                    // empty: BlockingPause
};

class TForm1 : public QWidget, public Panel {
  Q_OBJECT
 public:
  explicit TForm1(FormOptions options = {});
  ~TForm1() override;

  // Components, in the order the window declares them.
  TVaComm VaComm1;
  QTimer* Timer1;
  TRadioGroup* RG1;
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;
  QProgressBar* PB1;
  QStatusBar* SB1;
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Image1;
  QFrame* Bevel1;

  // Handlers.
  void Timer1Timer();
  void VaComm1RxChar();
  void FormCreate();
  void BitBtn1Click();
  void BitBtn2Click();
  void VaComm1TxEmpty();
  void Napis(std::string_view text) override;

  const UpgradeState& State() const { return engine_.S; }
  const std::string& ImageText() const { return engine_.ImageText; }

  // Runs one handler as the event loop would: an error that escapes it is
  // reported, and nothing else is disturbed.
  void Dispatch(const std::function<void()>& handler);

  // The exit question, as the operator sees it; true for Yes.
  bool AskExit();

  // The port has just worked: it opened, or the device's characters came in.
  // An error report already shown may then be shown again when it comes back.
  // The engine's port (EnginePort) says so itself after every Open and
  // Reopen and every read; whoever opens VaComm1 by another way calls it
  // after a successful open.
  void PortWorked();

  // Ends the program at once, as a confirmed exit would at a check point,
  // without the question: the timer stops and the port is closed. For the
  // operator's desktop going away (SIGTERM, SIGHUP) and Ctrl-C.
  void EndNow();

  // Puts on each COM item's tooltip and accessible description what stands
  // behind it, as `table` says (or the paths the options give).
  void DescribePorts(const ComTable& table);

  // What the engine does to the window.
  int PortIndex() const override;
  void SetStartEnabled(bool on) override;
  void SetProgress(int position) override;
  void SetTimerEnabled(bool on) override;
  void RequestClose() override;
  void NoAnswer(std::string_view advice) override;

 protected:
  void closeEvent(QCloseEvent* event) override;  // the exit guard
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ReportError(const QString& message);
  void ShowReports();
  // The port did not open (the reason goes on the status bar's tooltip), or
  // did (the tooltip goes).
  void OpenFailed(const EnginePort::OpenError& error);
  void Opened();
  void ConnectDesktop();
  // A confirmed exit waits for the stream's next check point only while
  // the stream goes on (StopWait); looked at every 100 ms until it ends.
  void WatchTheStop();
  bool OperatorLooksElsewhere() const;
  // The device COM number n stands for now ("Start!"): the watch's newest
  // table; without a watch, looked up afresh without waiting for another
  // program's hold on the COM numbers' memory.
  ResolvedDevice Choose(ComNumber n);
  // Says a status text to a screen reader when it is one the operator must
  // hear when it comes (assistive.h).
  void Announce(const QString& line);
  // Keeps the keyboard focus on an enabled control as "Start!" and the
  // ports are disabled and enabled.
  void FollowFocus(bool startEnabled);

  FormOptions options_;
  EnginePort port_{VaComm1, [this](ComNumber n) { return Choose(n); }, options_.root};
  UpgradeEngine engine_;
  QTimer* stopWatch_ = nullptr;
  StopWait stopWait_;
  std::deque<QString> reports_;  // waiting for their box, in order
  bool reportsRunning_ = false;  // a box is open or about to be
  Desktop desktop_;
  ComTable table_;        // what the COM numbers stood for at the last look
  std::string underWay_;  // why "Start!" and the ports are disabled; "" while they are not
  QString noAnswer_;      // the status bar's tooltip while the loader does not answer
  QString refused_;       // why the port last asked for did not open; "" once one did
  QPointer<QWidget> focusBeforeStart_;  // where the focus was as "Start!" was disabled
  // The watch's newest table, handed over under a lock of our own and an
  // eventfd that wakes this thread: no data crosses through Qt's queue,
  // whose locks ThreadSanitizer cannot see in Debian's uninstrumented Qt.
  struct ComMail {
    ComMail();
    ~ComMail();
    std::mutex lock;
    std::optional<ComTable> newest;
    int wake = -1;
  } comMail_;
  std::unique_ptr<QSocketNotifier> comMailRead_;
  // The COM numbers' table, kept up to date off this thread (none with
  // options' own paths); declared last, so its thread ends first.
  std::unique_ptr<ComWatch> comWatch_;
};

}  // namespace molta
