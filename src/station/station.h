// molta-station: molta-batch's --watch run as a supervised system service
// (packaging/molta-station.service), loading only the station's adapters
// and recording every upgrade.
//
// How it works. The rules come from the configuration (rules.h); without
// one the station refuses to start (exit 78, EX_CONFIG). The database is
// opened (made when missing), and rows a crash left 'running' are marked
// 'interrupted', each with its journal entry. Then molta-batch's own run
// (run.h) watches for adapters, asking the rules about each one before it
// is opened, and feeding the upgrade log (upgrade_log.h), which writes each
// row and journal entry and keeps the status line's counts. Around that
// run, on the same thread and loop:
//   - READY=1 once it is watching, STATUS= at every change of the counts;
//   - WATCHDOG=1 from a timer of the main loop, at half the watchdog's
//     time: a loop that hangs stops feeding it, and systemd restarts the
//     station;
//   - SIGHUP (systemctl reload) re-reads the configuration: new adapters
//     follow the new rules, upgrades under way go on; a file with an error
//     (or no rule) leaves the rules as they were, and says why;
//   - SIGTERM (systemctl stop) is molta-batch's first Ctrl-C: each stream
//     runs to its next check point, then the station ends with status 0.
// Everything is said on `err`, one line per event (the journal, under
// systemd).
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "arguments.h"

namespace molta::station {

struct StationOptions {
  std::string config = "/etc/molta/station.conf";
  std::string database = "/var/lib/molta/station.db";
  std::string root = "/";  // tests: a machine of their own
  std::FILE* err = stderr;
  int settleMs = 1500;
  // An entry in the system journal per upgrade; tests and the soak, which
  // make thousands, leave this machine's journal alone.
  bool journal = true;
  // Tests: called with each notification the station gives systemd, and
  // with the run's options before it begins (an emulated device's pace,
  // their own view of the events).
  std::function<void(const std::string&)> onNotify;
  std::function<void(batch::Options&)> tune;
  // Tests: called with the page's port once it listens.
  std::function<void(int port)> onPage;
};

struct StationArguments {
  StationOptions options;
  bool help = false;
  bool version = false;
  std::string error;
};
StationArguments ParseStationArguments(int argc, const char* const* argv);
extern const char* const kStationUsage;

// EX_CONFIG: no rule, or a configuration with an error.
inline constexpr int kNoConfiguration = 78;

// Runs the station until SIGTERM or SIGINT. Needs a Q(Core)Application on
// this thread, and SIGHUP blocked in every thread (main.cpp). 0 after a
// stop; 78 without a rule; 1 when the database cannot be opened.
int RunStation(const StationOptions& options);

}  // namespace molta::station
