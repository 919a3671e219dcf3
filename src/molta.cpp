// MOLTA: loads the KOLMEX firmware it carries over a serial line.
// The program takes no arguments, reads no file and no setting.
#include <QApplication>
#include <chrono>
#include <memory>

#include "desktop.h"
#include "display.h"
#include "stop_signals.h"
#include "upgrade.h"

namespace {

// How long the session bus has to answer before Qt starts; a bus that takes
// longer is kept from Qt's own users of it (desktop.h). A bus that works
// answers in well under a millisecond, and in about 10 ms at most on a
// machine whose cores are all busy.
constexpr std::chrono::milliseconds kBusGrace{100};

}  // namespace

int main() {
  // First of all: from here on a stop signal ends the program cleanly,
  // whatever it is waiting for.
  molta::EndAtOnceOnStopSignals();

  if (!molta::DisplayNamed()) return 1;
  molta::ReachSessionBusFirst(kBusGrace);

  // Qt wants an argv; MOLTA's own command line is never read.
  int qtArgc = 1;
  char name[] = "molta";
  char* qtArgv[] = {name, nullptr};
  auto starting = std::make_unique<molta::PlatformStart>();
  QApplication app(qtArgc, qtArgv);
  starting.reset();
  app.setApplicationName("MOLTA");
  // Ties the window to its desktop entry (icon and name in Wayland docks).
  QGuiApplication::setDesktopFileName("io.github.molta.Molta");

  molta::TForm1 Form1;
  molta::EndOnStopSignals(Form1);
  Form1.show();
  return app.exec();
}
