// field-window: MOLTA's real window, built as the program builds it (COM
// numbers looked up on this machine, the line's pace kept), loading the
// device behind one COM number. Used by the field bench inside its guest,
// where the COM numbers stand for the kernel's own serial drivers.
//
//   field-window COMn SECONDS
//
// Picks COMn, presses "Start!", prints every status text and each tenth of
// the progress with the time, answers every error box with OK (and prints
// its text), and exits 0 at "Upgrade OK", 1 when it has not come within
// SECONDS.
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image.h"
#include "upgrade.h"

int main(int argc, char** argv) {
  const int com =
      argc == 3 && std::string(argv[1]).rfind("COM", 0) == 0 ? std::atoi(argv[1] + 3) : 0;
  const int seconds = argc == 3 ? std::atoi(argv[2]) : 0;
  if (com < 1 || com > 8 || seconds < 1) {
    std::fprintf(stderr, "usage: field-window COM1..COM8 SECONDS\n");
    return 2;
  }
  QApplication app(argc, argv);
  app.setApplicationName("MOLTA");

  QElapsedTimer clock;
  clock.start();
  auto say = [&](const QString& what) {
    std::printf("%7.2f s  %s\n", clock.elapsed() / 1000.0, qPrintable(what));
    std::fflush(stdout);
  };

  molta::FormOptions options;  // the program's own: COM numbers, pace kept
  options.askExit = [] { return true; };
  molta::TForm1 form(options);
  form.show();

  // Error boxes: told and answered, from the event loop the box runs.
  QTimer boxes;
  QObject::connect(&boxes, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    say("error box: " + box->text());
    box->accept();
  });
  boxes.start(20);

  int lastTenth = -1;
  QObject::connect(form.PB1, &QProgressBar::valueChanged, [&](int v) {
    const int tenth = v * 10 / molta::ExpectedAcks;
    if (tenth != lastTenth && v > 0)
      say(QString("progress %1 / %2").arg(v).arg(molta::ExpectedAcks));
    lastTenth = tenth;
  });
  int exitCode = 1;
  QObject::connect(form.SB1, &QStatusBar::messageChanged, [&](const QString& text) {
    if (text.isEmpty()) return;
    say(text);
    if (text == "Upgrade OK") {
      exitCode = 0;
      QTimer::singleShot(0, &app, &QApplication::quit);
    }
  });
  QTimer::singleShot(seconds * 1000, &app, [&] {
    say(QString("no \"Upgrade OK\" within %1 s; giving up").arg(seconds));
    app.quit();
  });

  const auto items = form.RG1->Items();
  for (int i = 0; i < items.size(); ++i)
    say(QString("%1: %2").arg(items[i]->text(), items[i]->toolTip()));
  form.RG1->SetItemIndex(com - 1);
  say(QString("pressing \"Start!\" on COM%1").arg(com));
  QTimer::singleShot(0, form.BitBtn1, &QPushButton::click);
  app.exec();
  return exitCode;
}
