#include "upgrade.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>

#include "assistive.h"
#include "comports.h"
#include "device.h"
#include "glyphs.h"
#include "image.h"
#include "open_failure.h"
#include "version.h"

namespace molta {

TForm1::ComMail::ComMail() : wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TForm1::ComMail::~ComMail() {
  if (wake >= 0) ::close(wake);
}

// ---------------------------------------------------------------- TRadioGroup

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, int columns,
                         QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)), columns_(columns) {
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    group_->addButton(button, i);
    button->setAccessibleName(items[i]);
  }
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
  QGroupBox::resizeEvent(event);
  // Filled column by column ("COM1".."COM4" down the left), the rows spread
  // evenly below the caption.
  const auto items = group_->buttons();
  const int rows = (static_cast<int>(items.size()) + columns_ - 1) / columns_;
  const QRect area = contentsRect().adjusted(4, 0, -2, 0);
  const int colWidth = area.width() / columns_;
  const int rowHeight = area.height() / rows;
  for (int i = 0; i < items.size(); ++i) {
    const int col = i / rows, row = i % rows;
    items[i]->setGeometry(area.x() + col * colWidth, area.y() + row * rowHeight, colWidth,
                          rowHeight);
  }
}

int TRadioGroup::ItemIndex() const {
  return group_->checkedId();
}

void TRadioGroup::SetItemIndex(int index) {
  if (QAbstractButton* b = group_->button(index)) b->setChecked(true);
}

QList<QAbstractButton*> TRadioGroup::Items() const {
  return group_->buttons();
}

// ---------------------------------------------------------------- TForm1

void BlockingPause(int ms) {
  // Nothing of MOLTA's runs meanwhile; a screen reader's questions are
  // still answered.
  PauseAnsweringAssistiveTechnology(ms);
}

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kClientWidth = 246;
constexpr int kClientHeight = 183;

QLabel* MakeLabel(const QString& text, bool bold, QRect geometry, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(geometry);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  if (bold) {
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
  }
  return label;
}

}  // namespace

TForm1::TForm1(FormOptions options)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      options_(std::move(options)),
      engine_(port_, *this, port_.Pausing(options_.pause ? options_.pause : Pause(BlockingPause))) {
  InstallAccessibleFactory();
  setWindowTitle("MOLTA - v. 1.3bp");
  setWindowIcon(AppIcon());
  setFixedSize(kClientWidth, kClientHeight);
  // "MS Sans Serif" is asked for by name; where it is missing (as on every
  // Linux desktop), a face of about its width is taken before fontconfig's
  // wide default, so the labels fit their boxes.
  QFont font;
  font.setFamilies({"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial"});
  font.setPointSize(8);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  VaComm1.SetKeepPace(options_.keepPace);
  VaComm1.OnRxChar = [this](int) { Dispatch([this] { VaComm1RxChar(); }); };
  VaComm1.OnTxEmpty = [this] { Dispatch([this] { VaComm1TxEmpty(); }); };
  port_.onOpenFailed = [this](const EnginePort::OpenError& e) { OpenFailed(e); };
  port_.onOpened = [this] { Opened(); };
  port_.onWaiting = [this](const std::string& waiting) {
    const QString text = QString::fromStdString(port_.Chosen().port + ": " + waiting);
    SB1->setToolTip(text);
    SB1->setAccessibleDescription(text);
  };

  Timer1 = new QTimer(this);
  Timer1->setInterval(150);
  Timer1->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, [this] { Dispatch([this] { Timer1Timer(); }); });
  stopWatch_ = new QTimer(this);
  stopWatch_->setInterval(100);
  connect(stopWatch_, &QTimer::timeout, this, [this] {
    // The upgrade ended meanwhile ("Upgrade OK"): a Yes left over belongs
    // to it and closes nothing.
    if (!engine_.S.ExitPending || !engine_.S.Active) {
      stopWatch_->stop();
      return;
    }
    if (engine_.State() == EngineState::Transferring &&
        !stopWait_.Stalled(engine_.Streamed(), NowMs()))
      return;
    // Back to waking (an error restart), or a line that takes nothing: no
    // check point is coming.
    stopWatch_->stop();
    close();
  });

  // The bevel lies beneath the title block, so it is made first.
  Bevel1 = new QFrame(this);
  Bevel1->setGeometry(8, 13, 97, 92);
  Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Label3 = MakeLabel("KOLMEX", true, {8, 16, 97, 13}, this);
  Label4 = MakeLabel("Upgrade Utility", true, {8, 32, 97, 13}, this);
  Image1 = new QLabel(this);
  Image1->setGeometry(16, 48, 81, 33);
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setPixmap(AppIcon().pixmap(32, 32));
  Image1->setAccessibleName("MOLTA icon");
  Label2 = MakeLabel("Version 1.3bp", false, {8, 82, 97, 17}, this);
  // The release beside the version the window keeps, and why they differ.
  Label2->setToolTip(QString::fromStdString(VersionLine("MOLTA", MOLTA_VERSION)));
  Label2->setAccessibleDescription(Label2->toolTip());

  RG1 = new TRadioGroup("COM Port",
                        {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}, 2, this);
  RG1->setGeometry(112, 8, 129, 97);
  RG1->setAccessibleName("COM Port");
  RG1->SetItemIndex(0);
  // What each number stands for: a first look now that waits for nothing,
  // then the watch's, off this thread, whenever devices come and go.
  if (options_.portPath) {
    DescribePorts({});
  } else {
    ComLookup now;
    now.waitForLock = false;
    DescribePorts(LookUpComPorts(options_.root, now));
    if (comMail_.wake >= 0) {
      comMailRead_ = std::make_unique<QSocketNotifier>(comMail_.wake, QSocketNotifier::Read);
      connect(comMailRead_.get(), &QSocketNotifier::activated, this, [this] {
        std::uint64_t n = 0;
        [[maybe_unused]] const ssize_t r = ::read(comMail_.wake, &n, sizeof n);
        std::optional<ComTable> table;
        {
          const std::lock_guard<std::mutex> hold(comMail_.lock);
          table.swap(comMail_.newest);
        }
        if (table) DescribePorts(*table);
      });
      comWatch_ = std::make_unique<ComWatch>(options_.root, now, [this](const ComTable& table) {
        {
          const std::lock_guard<std::mutex> hold(comMail_.lock);
          comMail_.newest = table;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = ::write(comMail_.wake, &one, sizeof one);
      });
    }
  }

  PB1 = new QProgressBar(this);
  PB1->setGeometry(8, 112, 233, 16);
  PB1->setRange(0, ExpectedAcks);
  PB1->setValue(0);
  PB1->setTextVisible(false);
  // Its text is never shown, yet every value (one an acknowledgement, 14 a
  // second) formats it in the widget's locale, which asks the system's for
  // its digits each time: 7 % of the window's CPU in a stream. In the C
  // locale the same text costs no look-up.
  PB1->setLocale(QLocale::c());
  PB1->setAccessibleName("Upgrade progress");

  BitBtn1 = new TBitBtn(CheckGlyph(), "Start!", QKeySequence(Qt::ALT | Qt::Key_S), this);
  BitBtn1->setGeometry(8, 136, 113, 25);
  {
    QFont f = BitBtn1->font();
    f.setBold(true);
    BitBtn1->setFont(f);
  }
  BitBtn1->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { Dispatch([this] { BitBtn1Click(); }); });

  BitBtn2 = new TBitBtn(CrossGlyph(), "Exit", QKeySequence(Qt::ALT | Qt::Key_X), this);
  BitBtn2->setGeometry(128, 136, 113, 25);
  BitBtn2->setAutoDefault(false);
  connect(BitBtn2, &QPushButton::clicked, this, [this] { Dispatch([this] { BitBtn2Click(); }); });

  SB1 = new TStatusLine(this);
  SB1->setGeometry(0, 164, 246, 19);
  SB1->setSizeGripEnabled(false);
  SB1->showMessage("Ready");

  // Tab order: the selector, "Start!", "Exit".
  const auto items = RG1->Items();
  QWidget* previous = nullptr;
  for (QAbstractButton* item : items) {
    if (previous) setTabOrder(previous, item);
    previous = item;
  }
  setTabOrder(previous, BitBtn1);
  setTabOrder(BitBtn1, BitBtn2);
  items.first()->setFocus();

  // Larger desktop fonts grow the whole window by one factor.
  if (const double growth = FontGrowth(this); growth > 1.0) {
    GrowLayout(this, growth);
    const int side = static_cast<int>(std::lround(32 * growth));
    Image1->setPixmap(GrownGlyph(AppIcon(), {32, 32}, {side, side}, *Image1));
  }

  // Centred on the desktop when first shown.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  ConnectDesktop();
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::Dispatch(const std::function<void()>& handler) {
  // A device that vanished is reported once, whether a handler met it or
  // the port saw it first; then back to waking, and the ticks bring it back.
  bool lost = false;
  try {
    lost = port_.Run(handler, [this](const std::string& text, bool gone) {
      QString message = QString::fromLocal8Bit(text.c_str());
      // What happens next, so the operator neither waits in doubt nor
      // starts it all again by hand.
      if (gone)
        message +=
            "\n\nMOLTA carries on by itself when the device is back: it looks for it "
            "every 150 ms and starts the upgrade over. To stop instead, press Exit.";
      ReportError(message);
    }) == EnginePort::Outcome::Lost;
  } catch (...) {
    ReportError("Unknown error");
    lost = VaComm1.Lost();
  }
  if (lost) engine_.PortLost();
}

void TForm1::ReportError(const QString& message) {
  // Shown after the handler has returned, like any escaped error. The
  // engine's port mutes a failure that repeats until the port has worked;
  // one still waiting for its box is not queued twice. A different error
  // waits for the box in front of it.
  if (std::find(reports_.begin(), reports_.end(), message) != reports_.end()) return;
  reports_.push_back(message);
  if (OperatorLooksElsewhere()) desktop_.Notify("Error", message, true);
  if (reportsRunning_) return;
  reportsRunning_ = true;
  QMetaObject::invokeMethod(
      this, [this] { ShowReports(); }, Qt::QueuedConnection);
}

void TForm1::ShowReports() {
  // Events go on inside each box; what they report joins the queue.
  while (!reports_.empty()) {
    const QString message = reports_.front();
    reports_.pop_front();
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), message,
                    QMessageBox::Ok, this);
    box.exec();
  }
  reportsRunning_ = false;
}

void TForm1::PortWorked() {
  port_.Worked();
}

void TForm1::OpenFailed(const EnginePort::OpenError& error) {
  const QString text = QString::fromLocal8Bit(
      OpenFailureReason(error.what, error.device, error.code, port_.PortNum()).c_str());
  SB1->setToolTip(text);
  SB1->setAccessibleDescription(text);
  refused_ = text;
}

void TForm1::Opened() {
  refused_.clear();
  SB1->setToolTip({});
  SB1->setAccessibleDescription({});
}

// ---------------------------------------------------------------- the desktop

void TForm1::ConnectDesktop() {
  connect(SB1, &QStatusBar::messageChanged, this, [this](const QString& text) {
    if (text == "Upgrade OK" && OperatorLooksElsewhere())
      desktop_.Notify("Upgrade OK", "The KOLMEX has its new firmware.", false);
  });
  connect(PB1, &QProgressBar::valueChanged, this,
          [this](int value) { desktop_.Progress(value, PB1->maximum()); });
}

bool TForm1::OperatorLooksElsewhere() const {
  // Any of MOLTA's windows in front (the main window, the exit question, an
  // error report) means the operator sees it already.
  return QApplication::activeWindow() == nullptr;
}

// ---------------------------------------------------------------- handlers

void TForm1::Timer1Timer() {
  engine_.Timer1Timer();
}
void TForm1::VaComm1RxChar() {
  engine_.VaComm1RxChar();
}
void TForm1::FormCreate() {
  engine_.FormCreate();
}
void TForm1::BitBtn1Click() {
  engine_.BitBtn1Click();
}
void TForm1::BitBtn2Click() {
  close();
}
void TForm1::VaComm1TxEmpty() {
  engine_.VaComm1TxEmpty();
}

void TForm1::Napis(std::string_view text) {
  const QString line = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
  SB1->showMessage(line);
  Announce(line);
}

bool TForm1::AskExit() {
  QMessageBox box(QMessageBox::Warning, "Warning", "Upgrade is in progress. Exit now?",
                  QMessageBox::NoButton, this);
  // Same role for both keeps them in this order, whatever the desktop's habit.
  QPushButton* yes = box.addButton("&Yes", QMessageBox::ActionRole);
  QPushButton* no = box.addButton("&No", QMessageBox::ActionRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    box.move(screen->geometry().center() - box.rect().center());
  box.exec();
  return box.clickedButton() == yes;
}

void TForm1::closeEvent(QCloseEvent* event) {
  const bool goAhead =
      engine_.FormClose(options_.askExit ? options_.askExit : [this] { return AskExit(); });
  if (!goAhead) {
    event->ignore();
    WatchTheStop();
    return;
  }
  // The program ends here: nothing more may reach the line, so the port
  // goes now rather than when the window is destroyed.
  Timer1->stop();
  VaComm1.Close();
  event->accept();
}

void TForm1::WatchTheStop() {
  if (!engine_.S.ExitPending || stopWatch_->isActive()) return;
  stopWait_.Begin(engine_.Streamed(), NowMs());
  stopWatch_->start();
}

void TForm1::EndNow() {
  Timer1->stop();
  VaComm1.Close();
  // exit(), not quit(): quit() asks every window to close, which would put
  // the exit question in front of a desktop that is going away.
  QCoreApplication::exit(0);
}

ResolvedDevice TForm1::Choose(ComNumber n) {
  if (options_.portPath) {
    const std::string path = options_.portPath(n);
    const std::string com = n.Name();
    if (path.empty()) throw SerialError("open " + com + ": no serial port at " + com, com, ENODEV);
    ResolvedDevice d = ResolvePath(path, options_.root);
    d.port = com;
    return d;
  }
  if (comWatch_) {
    // The watch's newest table: this thread neither waits for the COM
    // numbers' memory nor writes it, and never meets the watch's own hold
    // on it (which it would take for another program's).
    std::optional<ComTable> newest;
    {
      const std::lock_guard<std::mutex> hold(comMail_.lock);
      newest.swap(comMail_.newest);
    }
    if (newest) DescribePorts(*newest);
    return ResolveComPort(table_.ports[static_cast<size_t>(n.Index())], options_.root);
  }
  ComLookup now;
  now.waitForLock = false;
  const ComTable table = LookUpComPorts(options_.root, now);
  DescribePorts(table);
  return ResolveComPort(table.ports[static_cast<size_t>(n.Index())], options_.root);
}

void TForm1::DescribePorts(const ComTable& table) {
  table_ = table;
  const auto items = RG1->Items();
  // Whose a number is, also when its adapter is not plugged in; and, on
  // every item, why the numbers are not being kept when the memory fails.
  for (const ComNumber n : ComNumber::All()) {
    if (n.Index() >= items.size()) break;
    std::string text = options_.portPath ? options_.portPath(n)
                                         : table.ports[static_cast<size_t>(n.Index())].description;
    if (!table.note.empty()) text += "\n" + table.note;
    if (!underWay_.empty()) text += "\n" + underWay_;
    const QString shown = QString::fromStdString(text);
    items[n.Index()]->setToolTip(shown);
    items[n.Index()]->setAccessibleDescription(shown);
  }
}

void TForm1::keyPressEvent(QKeyEvent* event) {
  // Enter presses "Start!" unless another button has the focus.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    QPushButton* target = focused ? focused : BitBtn1;
    if (target->isEnabled()) target->click();
    event->accept();
    return;
  }
  // "Exit" is not the cancel button: Escape closes the exit question and
  // the error reports, and in the main window it does nothing.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- Panel

int TForm1::PortIndex() const {
  return RG1->ItemIndex();
}

void TForm1::SetStartEnabled(bool on) {
  if (!on) FollowFocus(false);
  BitBtn1->setEnabled(on);
  RG1->setEnabled(on);
  if (on) FollowFocus(true);
  // Disabled, they say why and what ends it.
  underWay_ = on ? std::string()
                 : "An upgrade is under way on " + port_.Chosen().port +
                       ": Start! and the ports come back when it ends in \"Upgrade OK\". "
                       "To stop it instead, press Exit.";
  const QString why = QString::fromStdString(underWay_);
  BitBtn1->setToolTip(why);
  RG1->setToolTip(why);
  DescribePorts(table_);
}

void TForm1::NoAnswer(std::string_view advice) {
  const QString text = QString::fromUtf8(advice.data(), static_cast<qsizetype>(advice.size()));
  if (text.isEmpty()) {
    if (SB1->toolTip() == noAnswer_) {
      SB1->setToolTip({});
      SB1->setAccessibleDescription({});
    }
    noAnswer_.clear();
    return;
  }
  const QString before = noAnswer_;
  noAnswer_ = QString::fromStdString(port_.Chosen().port) + ": " + text;
  if (noAnswer_ != before) static_cast<TStatusLine*>(SB1)->Announce(noAnswer_);
  SB1->setToolTip(noAnswer_);
  SB1->setAccessibleDescription(noAnswer_);
  if (OperatorLooksElsewhere()) desktop_.Notify("No answer", noAnswer_, true);
}

void TForm1::SetProgress(int position) {
  // Qt ignores a value out of range; past the maximum the bar is shown full.
  PB1->setValue(std::clamp(position, 0, ExpectedAcks));
}

void TForm1::SetTimerEnabled(bool on) {
  if (!on)
    Timer1->stop();
  else if (!Timer1->isActive())
    Timer1->start();
}

void TForm1::RequestClose() {
  close();
}

}  // namespace molta

namespace molta {

// ---------------------------------------------------------------- heard

void TForm1::Announce(const QString& line) {
  // What the operator must hear when it comes, once: the end, the errors,
  // and why the port was refused.
  auto* status = static_cast<TStatusLine*>(SB1);
  if (line == "Can't open specified port")
    status->Announce(refused_.isEmpty() ? line : line + "\n" + refused_);
  else if (line == "Upgrade OK" || line == "Error occured, trying again..." ||
           line == "Upgrade failed, trying again...")
    status->Announce(line);
}

void TForm1::FollowFocus(bool startEnabled) {
  // Focus never falls to nothing: while "Start!" and the ports are
  // disabled it waits on "Exit", and then goes back where it was.
  QWidget* now = focusWidget();
  if (!startEnabled) {
    if (now && now != BitBtn2 && (now == BitBtn1 || RG1->isAncestorOf(now))) {
      focusBeforeStart_ = now;
      BitBtn2->setFocus(Qt::OtherFocusReason);
    }
    return;
  }
  if (focusBeforeStart_ && (now == BitBtn2 || now == nullptr)) {
    // The port picked is where the selector's focus goes back to.
    QWidget* back = focusBeforeStart_;
    if (RG1->isAncestorOf(back)) back = RG1->Items().value(RG1->ItemIndex(), RG1->Items().first());
    if (back->isEnabled()) back->setFocus(Qt::OtherFocusReason);
  }
  focusBeforeStart_ = nullptr;
}

}  // namespace molta
