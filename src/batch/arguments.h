// molta-batch's command line: what it is asked to do, read and checked in
// one place. Checking opens nothing.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com_number.h"
#include "events.h"
#include "machine.h"
#include "rules.h"

namespace molta::batch {

class UpgradeLog;

// What a run does; the command line gives the first part.
struct Options {
  std::vector<std::string> ports;   // device paths or "COM1".."COM8"
  double timeoutSeconds = 0;        // per port; 0: none
  bool watch = false;               // load every USB serial adapter that appears
  bool json = false;                // one JSON object per event (per row with --list)
  bool list = false;                // print the COM numbers and exit
  std::optional<ComNumber> forget;  // free this COM number and exit
  std::string root = "/";           // where COM numbers and adapters are looked up
  bool keepPace = true;             // keep the line's pace on ports that keep none
  // --watch: load only the adapters these name (--socket, --model, --serial,
  // and the files of --config, read when the run begins); none: every one.
  station::Rules rules;
  std::vector<std::string> configs;
  // --history: print the station's record and exit; --since YYYY-MM-DD,
  // --csv (--json too).
  bool history = false;
  bool csv = false;
  std::string since;
  // The station's database: --history reads it, and the upgrades are
  // recorded in it when it is there and writable. Empty: the system's,
  // /var/lib/molta/station.db under `root`.
  std::string database;

  std::FILE* out = stdout;  // where events are printed
  std::FILE* err = stderr;  // where a refusal of the arguments is printed
  int live = -1;            // a live display: 1, 0, or -1 when `out` is a terminal
  // --watch: how long a new adapter's node waits for udev's by-path link
  // before its line starts anyway.
  int settleMs = 1500;
  // Tests and benchmarks: called on the main thread with every event.
  std::function<void(const Event&)> onEvent;
  // Tests: called on the main thread after each --watch look.
  std::function<void()> onLook;
  // Tests and benchmarks: called on the port's thread before each of the
  // engine's pauses (port as named, milliseconds), e.g. to let an emulated
  // device catch up; the pause itself follows.
  std::function<void(const std::string& port, int ms)> beforePause;
  // The station's page: called on the main thread four times a second with
  // where each running port's stream is (port as named, acks of this stream,
  // seconds since it began, or < 0 when not streaming).
  std::function<void(const std::string& port, int acks, double streamed)> onLive;
  // The station (molta-station): which adapters --watch loads, asked for
  // each one before it is opened, in place of `rules`; and the log of its
  // upgrades, in place of the database's own.
  std::function<bool(const SerialDevice&)> accept;
  UpgradeLog* log = nullptr;
};

// The command line. On success `error` is empty; --help and --version set
// their flags and need nothing else.
struct Arguments {
  Options options;
  bool help = false;
  bool version = false;
  std::string error;  // one line, without the program's name
};
Arguments ParseArguments(int argc, const char* const* argv);
extern const char* const kUsage;

// Whether the options go together (the ports themselves are checked by
// CheckPorts); "" or why not.
std::string CheckOptions(const Options& o);

// The station's database for these options (--database, or the system's).
std::string DatabasePath(const Options& o);

}  // namespace molta::batch
