// MOLTA: loads the KOLMEX firmware it carries over a serial line.
// The program takes no arguments, reads no file and no setting.
#include <QApplication>
#include <memory>

#include "display.h"
#include "stop_signals.h"
#include "upgrade.h"

int main() {
  if (!molta::DisplayNamed()) return 1;
  // Qt wants an argv; MOLTA's own command line is never read.
  int argc = 1;
  char name[] = "molta";
  char* argv[] = {name, nullptr};
  auto starting = std::make_unique<molta::PlatformStart>();
  QApplication app(argc, argv);
  starting.reset();
  app.setApplicationName("MOLTA");
  // Ties the window to its desktop entry (icon and name in Wayland docks).
  QGuiApplication::setDesktopFileName("io.github.molta.Molta");

  molta::TForm1 Form1;
  molta::EndOnStopSignals(Form1);
  Form1.show();
  return app.exec();
}
