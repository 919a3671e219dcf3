// MOLTA: loads the KOLMEX firmware it carries over a serial line.
// The program has no settings; its command line has only --help and
// --version (-h, -V), which need no display.
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "desktop.h"
#include "display.h"
#include "stop_signals.h"
#include "upgrade.h"
#include "version.h"

namespace {

constexpr const char* kUsage =
    "usage: molta [-h | --help | -V | --version]\n"
    "Opens MOLTA's window, which loads the firmware it carries into a KOLMEX\n"
    "over a serial line: pick COM1..COM8 and press \"Start!\". MOLTA has no\n"
    "settings and takes no other arguments.\n"
    "\n"
    "  -h, --help     show this and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "The manual page: man molta. Many devices at once, without a window:\n"
    "molta-batch (man molta-batch).\n";

// How long the session bus has to answer before Qt starts; a bus that takes
// longer is kept from Qt's own users of it (desktop.h). A bus that works
// answers in well under a millisecond, and in about 10 ms at most on a
// machine whose cores are all busy.
constexpr std::chrono::milliseconds kBusGrace{100};

// Before any library's initialisers run (Qt's and the C++ runtime's take
// most of the 20 ms before main): the loader calls the program's
// preinit functions first, so a stop signal ends the program with status 0
// from then on. Only the kernel's exec and the loader's mapping of the
// libraries (a millisecond or two) come before it.
void TakeStopSignalsFirst(int, char**, char**) {
  molta::EndAtOnceOnStopSignals();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kTakeStopSignalsFirst)(int, char**, char**) = TakeStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  // Taken already (above); again, in case the program was made without
  // its preinit functions.
  molta::EndAtOnceOnStopSignals();

  const auto is = [&](int i, const char* lone, const char* shortName) {
    return std::strcmp(argv[i], lone) == 0 || std::strcmp(argv[i], shortName) == 0;
  };
  const auto help = [&](int i) { return is(i, "--help", "-h"); };
  const auto version = [&](int i) { return is(i, "--version", "-V"); };
  if (argc == 2 && help(1)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && version(1)) {
    std::printf("%s\n", molta::VersionLine("molta", MOLTA_VERSION).c_str());
    return 0;
  }
  if (argc > 1) {
    // The first word that is not a lone --help or --version.
    const int bad = argc > 2 && (help(1) || version(1)) ? 2 : 1;
    std::fprintf(stderr, "molta: unexpected argument \"%s\": molta takes none (see molta --help)\n",
                 argv[bad]);
    return 2;
  }

  if (!molta::DisplayNamed()) return 1;
  molta::ReachSessionBusFirst(kBusGrace);

  // Qt wants an argv; MOLTA's own command line never reaches it.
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
