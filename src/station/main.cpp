// molta-station: the station as a system service (station.h, and the
// manual pages molta-station(8) and molta-station.conf(5)).
#include <signal.h>

#include <QCoreApplication>
#include <cstdio>

#include "station.h"
#include "version.h"

int main(int argc, char** argv) {
  // SIGHUP is the reload, read from a signalfd by the main loop: blocked
  // here, before any thread is made, so that every thread inherits it
  // blocked and none takes it as a stop.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);

  const molta::station::StationArguments args = molta::station::ParseStationArguments(argc, argv);
  if (!args.error.empty()) {
    std::fprintf(stderr, "molta-station: %s\n", args.error.c_str());
    return 2;
  }
  if (args.help) {
    std::fputs(molta::station::kStationUsage, stdout);
    return 0;
  }
  if (args.version) {
    std::printf("%s\n", molta::VersionLine("molta-station", MOLTA_VERSION).c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int qargc = 1;
  char name[] = "molta-station";
  char* qargv[] = {name, nullptr};
  QCoreApplication app(qargc, qargv);
  app.setApplicationName("MOLTA");
  return molta::station::RunStation(args.options);
}
