// What molta-batch tells: how a port's upgrade ended, and each thing that
// happened on the way, as the main thread prints it (report.h) and tests
// and benchmarks see it (Options::onEvent). Plain data; no Qt.
#pragma once

#include <array>
#include <string>

namespace molta::batch {

// How one upgrade of one port ended.
enum class Result {
  Ok,         // "Upgrade OK"
  Failed,     // the port could not be opened, or an error ended it
  TimedOut,   // --timeout ran out first
  Unplugged,  // --watch: the adapter went away mid-way
  Stopped,    // a stop signal
};
inline constexpr int kResults = 5;
// "ok", "failed", "timeout", "unplugged", "stopped": the JSON form's words.
const char* ResultName(Result r);

// Upgrades counted by how they ended, indexed by Result.
struct Tally {
  std::array<int, kResults> count{};
  int& operator[](Result r) { return count[static_cast<size_t>(r)]; }
  int operator[](Result r) const { return count[static_cast<size_t>(r)]; }
  int Total() const;
};

// One thing that happened, as printed.
struct Event {
  enum class Kind {
    Appeared,  // --watch: an adapter came (text: what it is)
    Status,    // the engine's status line changed (text: the engine's own words)
    Progress,  // the stream passed a tenth (acks)
    Stopping,  // a stop signal: the stream runs to its next check point
    Error,     // a serial error that escaped a handler, or why the open failed (text)
    Lost,      // the device vanished (text: the error); the ticks reopen it
    Done,      // the port's upgrade is over (result, acks); its port is closed
    Tally,     // the end of the run (attempts, devices)
    Watching,  // --watch has begun (text: what it does)
    Waiting,   // a lost device is not back: what is awaited, and why it is not there (text)
    NoAnswer,  // the loader has not answered two whole hunts: what to check (text)
  };
  Kind kind = Kind::Status;
  std::string port;    // as named: "COM5", "/dev/ttyUSB0"
  std::string device;  // the device behind it ("/dev/ttyUSB0"); may equal port
  std::string text;
  // Acknowledgements counted in this stream; at Done, in the last stream as
  // it ended (the engine empties its bar at the end, the report does not).
  int acks = 0;
  // Done: how it ended (never Ok by default: a Done that forgot to say is
  // no success), and whether the port was ever opened.
  Result result = Result::Failed;
  bool opened = true;
  double elapsed = 0;  // seconds since this port's upgrade began
  // Tally: every upgrade, and each device by its last upgrade (a device
  // replugged and loaded again counts once, as loaded).
  Tally attempts, devices;
};

}  // namespace molta::batch
