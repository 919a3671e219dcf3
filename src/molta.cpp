// MOLTA: loads the KOLMEX firmware it carries over a serial line.
// The program takes no arguments, reads no file and no setting.
#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "upgrade.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
  errno = saved;
}

// SIGTERM, SIGINT and SIGHUP (the desktop or the terminal going away) reach
// the event loop through a pipe, and end the program as a confirmed exit
// would: the port closed and its exclusive mode taken back, no question.
bool CatchStopSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return true;
}

}  // namespace

int main() {
  // Qt wants an argv; MOLTA's own command line is never read.
  int argc = 1;
  char name[] = "molta";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  app.setApplicationName("MOLTA");
  // Ties the window to its desktop entry (icon and name in Wayland docks).
  QGuiApplication::setDesktopFileName("io.github.molta.Molta");

  molta::TForm1 Form1;
  if (CatchStopSignals()) {
    auto* stop = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(stop, &QSocketNotifier::activated, &Form1, [&Form1] { Form1.EndNow(); });
  }
  Form1.show();
  return app.exec();
}
