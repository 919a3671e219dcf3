// molta-demo: MOLTA's real window against the emulated KOLMEX.
//
// Starts the emulator on a pseudo-terminal, points COM1 of the window at it
// (through a link in a private temporary folder) and runs the window. With a
// display, the operator presses "Start!". Without one (QT_QPA_PLATFORM=
// offscreen) the demo presses "Start!" itself, prints every status text and
// the progress as they change, and exits 0 on "Upgrade OK" (1 if it has not
// come within the time limit).
//
// Options (all optional) set the emulated device:
//   --speed N        application speed 1200|2400|4800|9600 (default 2400: the
//                    first reset is answered, so a first demo takes seconds;
//                    9600 shows the hunt, about ten seconds more)
//   --corrupt N      --drop-ack K   --extra-ack K   --mute-after K   --echo
//                    faults of the first upload attempt, as kolmex-emulator has them
//   --limit S        give up after S seconds when headless (default 120)
// MOLTA_DEMO_VERBOSE=1 in the environment also prints what the device does.
//
// A shell with no desktop session (ssh, a container, CI) has no
// XDG_RUNTIME_DIR; Qt then warns about it on the first line of the demo. The
// demo gives itself a private one for the run instead, as a session would.
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image.h"
#include "kolmex_emulator.h"
#include "port_folder.h"
#include "upgrade.h"

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: molta-demo [--speed N] [--corrupt N] [--drop-ack K] [--extra-ack K]\n"
               "                  [--mute-after K] [--echo] [--limit SECONDS]\n"
               "MOLTA's window against the emulated KOLMEX (make demo DEMO_ARGS=\"...\").\n"
               "  --speed N       the device's application speed, 1200|2400|4800|9600\n"
               "                  (default 2400; 9600 shows the hunt, about ten seconds more)\n"
               "  --corrupt N     the first attempt's letter N arrives corrupt: a failed record\n"
               "  --drop-ack K    the first attempt's K-th acknowledgement is lost\n"
               "  --extra-ack K   the first attempt's K-th acknowledgement comes twice\n"
               "  --mute-after K  the device stops answering after K records\n"
               "  --echo          the device echoes what it hears before the reset\n"
               "  --limit S       without a display, give up after S seconds (default 120)\n"
               "  -h, --help      show this and exit\n");
}

// When XDG_RUNTIME_DIR is unset: a fresh folder (mkdtemp makes it 0700, as
// Qt wants a runtime folder to be) named in XDG_RUNTIME_DIR for this process
// only, and removed with the object. When it is set: nothing.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    const char* set = std::getenv("XDG_RUNTIME_DIR");
    if (set && *set) return;
    char tmpl[] = "/tmp/molta-runtime-XXXXXX";
    if (!mkdtemp(tmpl)) return;  // Qt falls back to its own folder, with its warning
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
  }
  ~PrivateRuntimeDir() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

 private:
  std::filesystem::path dir_;
};

}  // namespace

int main(int argc, char** argv) {
  kolmex::Options device;
  device.appSpeed = 2400;
  int limitSeconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> long {
      if (i + 1 >= argc) {
        Usage(stderr);
        std::exit(2);
      }
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (a == "--speed")
      device.appSpeed = static_cast<int>(next());
    else if (a == "--corrupt")
      device.corruptLetter = next();
    else if (a == "--drop-ack")
      device.dropAck = static_cast<int>(next());
    else if (a == "--extra-ack")
      device.extraAck = static_cast<int>(next());
    else if (a == "--mute-after")
      device.muteAfter = static_cast<int>(next());
    else if (a == "--echo")
      device.echo = true;
    else if (a == "--limit")
      limitSeconds = static_cast<int>(next());
    else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }

  const PrivateRuntimeDir runtimeDir;  // outlives the application
  QApplication app(argc, argv);
  app.setApplicationName("MOLTA");
  if (std::getenv("MOLTA_DEMO_VERBOSE")) {
    static QElapsedTimer since;
    since.start();
    device.log = [](const std::string& line) {
      std::fprintf(stderr, "%7.2f s    device: %s\n", since.elapsed() / 1000.0, line.c_str());
    };
  }
  kolmex::Emulator emulator(device);
  molta::PortFolder ports(emulator.SlavePath());

  molta::FormOptions options;
  options.portPath = ports.Paths();
  // As fast as the pty goes: the line's own pace would take four minutes.
  options.keepPace = false;
  molta::TForm1 form(options);
  form.show();

  if (QGuiApplication::platformName() != "offscreen") {
    std::printf("KOLMEX emulated at %s (application speed %d bit/s) on COM1.\n",
                emulator.SlavePath().c_str(), device.appSpeed);
    return app.exec();
  }

  QElapsedTimer clock;
  clock.start();
  auto say = [&](const QString& what) {
    std::printf("%7.2f s  %s\n", clock.elapsed() / 1000.0, qPrintable(what));
    std::fflush(stdout);
  };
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
      emulator.WaitForImages(emulator.CompletedImages(), std::chrono::seconds(1));
      const auto stored = emulator.LastImage();
      const uint32_t want = kolmex::Emulator::Crc32(molta::FirmwareImage());
      const bool intact =
          stored && stored->length == molta::FirmwareImage().size() && stored->crc32 == want;
      if (stored) {
        const QString count = QLocale(QLocale::English).toString(qulonglong{stored->length});
        std::printf("device stored %s characters, crc32 0x%08x (%s)\n", qPrintable(count),
                    stored->crc32, intact ? "equal to the embedded image" : "DIFFERENT");
      }
      exitCode = intact ? 0 : 1;
      QTimer::singleShot(0, &app, &QApplication::quit);
    }
  });
  QTimer::singleShot(limitSeconds * 1000, &app, [&] {
    say("no \"Upgrade OK\" in time; giving up");
    app.quit();
  });
  say(QString("KOLMEX emulated at %1, application speed %2 bit/s; pressing \"Start!\" on COM1")
          .arg(QString::fromStdString(emulator.SlavePath()))
          .arg(device.appSpeed));
  QTimer::singleShot(0, form.BitBtn1, &QPushButton::click);
  app.exec();
  return exitCode;
}
