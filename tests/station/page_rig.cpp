// A station with three sockets for the page's browser test (page_browser.py):
// socket 1 holds a device that loads in about three seconds, socket 2 one
// that never answers (failed once the station's timeout runs out), socket 3
// is empty. Runs until it is killed; says on stdout, one line each:
//   root PATH          the machine of its own (to remove after a kill)
//   page PORT          the page listens
//   image MS           the loading device has its whole image (Unix ms)
//   done PORT RESULT MS  an upgrade is over (the engine's last word; Unix ms)
//
//   page_rig PORT DATABASE [SCREENSHOT]
// With SCREENSHOT, for the docs' picture: a fourth device, in a socket of
// the glob, loads slowly while the second has failed.
#include <pthread.h>
#include <signal.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "batch_rig.h"
#include "fake_root.h"
#include "station.h"

using namespace molta;
using namespace molta::test;

namespace {
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: page_rig PORT DATABASE [screenshot]\n");
    return 2;
  }
  const bool picture = argc > 3;
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int qargc = 1;
  QCoreApplication app(qargc, argv);

  Devices devices;
  FakeRoot root;
  std::printf("root %s\n", root.Root().c_str());
  const std::string config = root.Path("station.conf");
  std::ofstream(config) << "socket = pci-0000:00:14.0-usb-0:1:1.0-port0\n"
                           "socket = pci-0000:00:14.0-usb-0:2:1.0-port0\n"
                           "socket = pci-0000:00:14.0-usb-0:3:1.0-port0\n"
                           "socket = pci-0000:00:14.0-usb-0:4:*\n"
                           "page = 127.0.0.1:"
                        << argv[1] << "\n";
  kolmex::Options loading = QuickDevice();
  loading.pace = 192000;
  loading.readAhead = 16;
  loading.onImage = [](int, const kolmex::Image&) {
    std::printf("image %lld\n", NowMs());
    std::fflush(stdout);
  };
  kolmex::Emulator& one = devices.Add(loading, "/dev/ttyUSB0");
  root.Adapter("ttyUSB0", one.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "KOLMEX0001");
  kolmex::Options silent = QuickDevice();
  silent.silent = true;
  kolmex::Emulator& two = devices.Add(silent, "/dev/ttyUSB1");
  root.Adapter("ttyUSB1", two.SlavePath(), "usb-0:2:1.0", "FT232R USB UART", "KOLMEX0002");
  // The picture: a fourth adapter, in the glob's socket, put in just before
  // the second fails, loads slowly.
  kolmex::Options slow = QuickDevice();
  slow.pace = 19200;
  kolmex::Emulator& four = devices.Add(slow, "/dev/ttyUSB2");
  if (picture)
    QTimer::singleShot(8000, [&] {
      root.Adapter("ttyUSB2", four.SlavePath(), "usb-0:4:1.0", "CP2102 USB to UART", "KOLMEX0004");
    });
  std::fflush(stdout);

  station::StationOptions o;
  o.config = config;
  o.database = argv[2];
  o.root = root.Root();
  o.settleMs = 100;
  o.onPage = [](int port) {
    std::printf("page %d\n", port);
    std::fflush(stdout);
  };
  o.tune = [&](batch::Options& b) {
    b.keepPace = false;
    b.timeoutSeconds = picture ? 12 : 8;
    b.beforePause = devices.CatchUp();
    b.onEvent = [](const batch::Event& e) {
      if (e.kind != batch::Event::Kind::Done) return;
      std::printf("done %s %s %lld\n", e.port.c_str(), batch::ResultName(e.result), NowMs());
      std::fflush(stdout);
    };
  };
  return station::RunStation(o);
}
