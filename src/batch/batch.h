// molta-batch: the upgrade of many devices at once, from the command line.
//
// How it works. Every port gets a line of its own: a thread with its own Qt
// event loop, on which the line makes its own TVaComm, a 150 ms Timer1 and
// an UpgradeEngine, and forwards the port's events to the engine exactly as
// the window does, so each device sees the window's protocol on the wire.
// The engine's pauses are sleeps of that line's thread alone: one device's
// reset gap or end pause never holds up another's stream. Nothing of a line
// is shared with another; lines hand their reports to the main thread
// through a locked queue and an eventfd, and the main thread asks a line to
// stop through an atomic and that line's eventfd (never through Qt's own
// cross-thread posting, whose locks the thread checker cannot see).
//
// The main thread prints (a live line per port on a terminal, a time-stamped
// line per stage and per tenth of the stream otherwise, or one JSON object
// per event), watches for USB serial adapters in --watch mode, and turns
// SIGINT/SIGTERM/SIGHUP into stops: the first lets each stream run to its
// next check point (a confirmed exit in the window) and stops waking ports
// at once; the second stops every port at once. Every port is closed, and
// its exclusive mode taken back, before RunBatch returns.
//
// RunBatch needs a Q(Core)Application and runs on its thread; one at a time
// per process (it owns the stop signals while it runs).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace molta {

// How a port's upgrade ended.
enum class BatchResult {
  Ok,         // "Upgrade OK"
  Failed,     // the port could not be opened, or an error ended it
  TimedOut,   // --timeout ran out first
  Unplugged,  // --watch: the adapter went away mid-way
  Stopped,    // a stop signal
};
const char* BatchResultName(BatchResult r);  // "ok", "failed", "timeout", "unplugged", "stopped"

// One thing that happened, as printed.
struct BatchEvent {
  enum class Kind {
    Appeared,  // --watch: an adapter came (text: what it is)
    Status,    // the engine's status line changed (text: the engine's own words)
    Progress,  // the stream passed a tenth (acks)
    Stopping,  // a stop signal: the stream runs to its next check point
    Error,     // a serial error that escaped a handler, or why the open failed (text)
    Lost,      // the device vanished (text: the error); the ticks reopen it
    Done,      // the port's upgrade is over (result); its port is closed
    Tally,     // the end of the run (counts in tally)
  };
  Kind kind = Kind::Status;
  std::string port;    // as named: "COM5", "/dev/ttyUSB0"
  std::string device;  // the device behind it ("/dev/ttyUSB0"); may equal port
  std::string text;
  int acks = 0;  // acknowledgements counted so far in this stream
  BatchResult result = BatchResult::Ok;
  double elapsed = 0;  // seconds since this port's upgrade began
  // Tally: ports by result, indexed by BatchResult.
  int tally[5] = {0, 0, 0, 0, 0};
};

struct BatchOptions {
  std::vector<std::string> ports;  // device paths or "COM1".."COM8"
  double timeoutSeconds = 0;       // per port; 0: none
  bool watch = false;              // load every USB serial adapter that appears
  bool json = false;               // one JSON object per event
  std::string root = "/";          // where COM numbers and adapters are looked up
  bool keepPace = true;            // keep the line's pace on ports that keep none

  std::FILE* out = stdout;  // where events are printed
  std::FILE* err = stderr;  // where a refusal of the arguments is printed
  int live = -1;            // a live display: 1, 0, or -1 when `out` is a terminal
  // Tests and benchmarks: called on the main thread with every event.
  std::function<void(const BatchEvent&)> onEvent;
  // Tests and benchmarks: the engine's pause, on the line's thread (port as
  // named, milliseconds); a plain sleep when empty.
  std::function<void(const std::string& port, int ms)> pause;
};

// The command line. On success `error` is empty; --help and --version set
// their flags and need nothing else.
struct BatchArguments {
  BatchOptions options;
  bool help = false;
  bool version = false;
  std::string error;  // one line, without the program's name
};
BatchArguments ParseBatchArguments(int argc, const char* const* argv);
extern const char* const kBatchUsage;

// Checks the ports (each a serial device, none named twice, not even by two
// names) without opening any. Returns the reason for refusing them, or "".
std::string CheckBatchPorts(const BatchOptions& options);

// Runs the upgrades until every port is done (or, with --watch, until a stop
// signal and every port is done). 0: every port ended in "Upgrade OK"; 1: one
// did not; 2: refused arguments (printed to `err`, nothing opened).
int RunBatch(const BatchOptions& options);

}  // namespace molta
