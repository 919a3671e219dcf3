// MOLTA: loads the KOLMEX firmware it carries over a serial line.
// The program takes no arguments, reads no file and no setting.
#include <unistd.h>

#include <QApplication>
#include <QByteArray>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "upgrade.h"

namespace {

// Qt ends the process with abort() (and a core) when no platform can start:
// no display named, or one that cannot be reached. The operator gets one
// line instead. What Qt says while it starts is held back, and passed on
// once it has started.
struct HeldMessage {
  QtMsgType type;
  QByteArray file, function, category;
  int line;
  QString text;
};
std::vector<HeldMessage>* held = nullptr;

std::string DisplayNames() {
  std::string names;
  for (const char* var : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const QByteArray value = qgetenv(var);
    if (value.isEmpty()) continue;
    if (!names.empty()) names += ", ";
    names += std::string(var) + "=" + value.toStdString();
  }
  return names;
}

void HoldWhileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    const std::string line =
        "molta: cannot show the window: the display (" + DisplayNames() + ") cannot be opened\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    _exit(1);
  }
  held->push_back({type, context.file, context.function, context.category, context.line, text});
}

// True when a display is named, or the platform is chosen outright
// (QT_QPA_PLATFORM=offscreen for a test); otherwise says so and returns false.
bool DisplayNamed() {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return true;
  std::fputs("molta: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)\n",
             stderr);
  return false;
}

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
  if (!DisplayNamed()) return 1;
  // Qt wants an argv; MOLTA's own command line is never read.
  int argc = 1;
  char name[] = "molta";
  char* argv[] = {name, nullptr};
  std::vector<HeldMessage> startMessages;
  held = &startMessages;
  const QtMessageHandler previous = qInstallMessageHandler(HoldWhileStarting);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  held = nullptr;
  for (const HeldMessage& m : startMessages)
    previous(m.type,
             QMessageLogContext(m.file.constData(), m.line, m.function.constData(),
                                m.category.constData()),
             m.text);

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
