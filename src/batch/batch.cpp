/*
 * Runs the older molta-batch entry point. ParseBatchArguments reads a command line with only
 * --timeout, --watch and --json, and RunBatch checks the options, resolves the ports and drives a
 * Batch on the calling thread's QEventLoop. Batch starts one Line per port; lines post events to
 * the shared Outbox, whose descriptor wakes the loop so TakeEvents prints them, joins finished
 * lines and tallies their results. With --watch, a 500 ms timer compares the present USB serial
 * adapters with those known and starts a line for each new device. Stop signals arrive through
 * StopSignalPipe's descriptor, and the loop ends once Over() holds.
 */
#include "batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "comports.h"
#include "line.h"
#include "ports.h"
#include "report.h"
#include "stop_signal_pipe.h"

namespace molta {

const char* const kBatchUsage =
    "usage: molta-batch [--timeout SECONDS] [--json] PORT...\n"
    "       molta-batch --watch [--timeout SECONDS] [--json]\n"
    "Loads the KOLMEX firmware into the device on every PORT at once, each exactly\n"
    "as MOLTA's window does. A PORT is a device path (/dev/ttyUSB0) or COM1..COM8.\n"
    "\n"
    "  --timeout SECONDS  give up on a port after this long (default: never)\n"
    "  --watch            load every USB serial adapter that appears, until Ctrl-C\n"
    "  --json             print one JSON object per event\n"
    "  --help             show this and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Ctrl-C lets each stream run to its next check point, then stops; a second\n"
    "Ctrl-C stops every port at once. Exit status: 0 when every port ended in\n"
    "\"Upgrade OK\", 1 when one did not, 2 for bad arguments.\n";

// Only --timeout takes a value here, as the next argument or after "--timeout="; parsing stops at
// the first error.
BatchArguments ParseBatchArguments(int argc, const char* const* argv) {
  BatchArguments a;
  BatchOptions& o = a.options;
  bool options = true;
  const auto timeout = [&](std::string_view text) {
    const std::string t(text);
    char* end = nullptr;
    errno = 0;
    // t.empty() is tested first, so end is read only after strtod has set it. The whole text must
    // be used and the value finite in (0, 1e6]: "1e3" passes as 1000, "5s" fails the end check,
    // "0" fails the range.
    const double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    if (t.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e6) {
      a.error = "--timeout: bad number of seconds \"" + t + "\"";
      return;
    }
    o.timeoutSeconds = v;
  };
  for (int i = 1; i < argc && a.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--help") {
      a.help = true;
    } else if (options && arg == "--version") {
      a.version = true;
    } else if (options && arg == "--json") {
      o.json = true;
    } else if (options && arg == "--watch") {
      o.watch = true;
    } else if (options && arg == "--timeout") {
      if (i + 1 >= argc)
        a.error = "--timeout needs a number of seconds";
      else
        timeout(argv[++i]);
    } else if (options && arg.starts_with("--timeout=")) {
      // 10 is the length of "--timeout=".
      timeout(arg.substr(10));
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      a.error = "unknown option " + std::string(arg);
    } else {
      o.ports.emplace_back(arg);
    }
  }
  if (!a.error.empty() || a.help || a.version) return a;
  // Only these two combination rules are checked here.
  if (o.watch && !o.ports.empty())
    a.error = "--watch takes no PORT";
  else if (!o.watch && o.ports.empty())
    a.error = "no PORT given (or --watch)";
  return a;
}

// The resolved targets are dropped; only ResolvePorts' reason, or "", is kept.
std::string CheckBatchPorts(const BatchOptions& options) {
  std::vector<batch::PortTarget> targets;
  return batch::ResolvePorts(options.ports, options.root, &targets);
}

namespace batch {
namespace {

// What a device path stands for now: the node it leads to, so that another
// device behind the same name (replugged in the same socket) is told apart.
struct Identity {
  // A failed stat yields the all-default Identity, so two paths that cannot be stated compare
  // equal.
  dev_t dev = 0, rdev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
Identity IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_rdev, st.st_ino};
}

class Batch {
 public:
  // outboxWatch_ is built from outbox_.fd() in the initialiser list, which works because outbox_
  // is declared before it. When signals_ has no descriptor, no stop notifier is made and
  // OnStopSignal is never called.
  Batch(const BatchOptions& o, ReportForm form)
      : o_(o),
        report_(o.out, form),
        live_(form == ReportForm::Live),
        outboxWatch_(outbox_.fd(), QSocketNotifier::Read) {
    QObject::connect(&outboxWatch_, &QSocketNotifier::activated, &outboxWatch_,
                     [this] { TakeEvents(); });
    if (signals_.fd() >= 0) {
      stopWatch_ = std::make_unique<QSocketNotifier>(signals_.fd(), QSocketNotifier::Read);
      QObject::connect(stopWatch_.get(), &QSocketNotifier::activated, stopWatch_.get(),
                       [this] { OnStopSignal(); });
    }
    // 250 ms gives the live display four refreshes a second; discovery, once started, looks every
    // 500 ms.
    refresh_.setInterval(250);
    QObject::connect(&refresh_, &QTimer::timeout, &refresh_, [this] { Refresh(); });
    discover_.setInterval(500);
    QObject::connect(&discover_, &QTimer::timeout, &discover_, [this] { Discover(); });
  }

  // Lines start before the loop runs, and events they post meanwhile wait in outbox_ until it
  // does. Over() is checked first so that a run with nothing to wait for never enters a loop that
  // nothing would quit.
  int Run(const std::vector<PortTarget>& targets) {
    for (const PortTarget& t : targets) StartLine(t, false);
    if (o_.watch) {
      Discover();
      discover_.start();
    }
    if (live_) refresh_.start();
    if (!Over()) loop_.exec();
    refresh_.stop();
    discover_.stop();
    report_.Finish();

    BatchEvent tally;
    tally.kind = BatchEvent::Kind::Tally;
    for (int i = 0; i < 5; ++i) tally.tally[i] = tally_[i];
    Emit(-1, tally);
    // 0 only when every line started, replugged adapters included, ended Ok (index 0); three lines
    // with two Ok give 1.
    return tally_[0] == total_ ? 0 : 1;
  }

 private:
  struct Running {
    std::unique_ptr<Line> line;
    std::string key;  // --watch: the adapter's path
  };
  // --watch: what is known of each adapter's path.
  struct Known {
    Identity identity;  // of the device last loaded there
    int line = -1;      // the line loading it, or -1
  };

  // Each line takes the next id, which is also its report row; the row reads "COM5 (/dev/ttyUSB0)"
  // when the device differs from the port name. total_ counts every line started, for the exit
  // status.
  void StartLine(const PortTarget& t, bool watch, const std::string& key = {}) {
    LineConfig c;
    c.id = nextId_++;
    c.port = t.port;
    c.device = t.device;
    c.deviceName = t.deviceName;
    c.portNum = t.portNum;
    c.root = o_.root;
    c.keepPace = o_.keepPace;
    c.watch = watch;
    c.timeoutSeconds = o_.timeoutSeconds;
    c.pause = o_.pause;
    const int id = c.id;
    report_.AddRow(id,
                   t.device.empty() || t.device == t.port ? t.port : t.port + " (" + t.device + ")",
                   watch);
    auto line = std::make_unique<Line>(std::move(c), outbox_);
    line->Start();
    lines_[id] = Running{std::move(line), key};
    ++total_;
  }

  void Emit(int row, const BatchEvent& e) {
    report_.Event(row, e);
    if (o_.onEvent) o_.onEvent(e);
  }

  void TakeEvents() {
    for (Outbox::Item& item : outbox_.Take()) {
      Emit(item.line, item.event);
      // Every event is printed, but only Done retires a line; a Done whose line is already gone is
      // printed and otherwise ignored.
      if (item.event.kind != BatchEvent::Kind::Done) continue;
      const auto it = lines_.find(item.line);
      if (it == lines_.end()) continue;
      it->second.line->Join();  // its last word: the thread is ending
      // The result's enum value indexes tally_.
      ++tally_[static_cast<int>(item.event.result)];
      // Clearing the known line lets Discover start a new one at that path once a different device
      // is seen there.
      if (!it->second.key.empty()) {
        if (const auto k = known_.find(it->second.key); k != known_.end()) k->second.line = -1;
      }
      lines_.erase(it);
    }
    if (Over()) loop_.quit();
  }

  // Without --watch the run ends when the last line does; with it, a stop signal must also have
  // come.
  bool Over() const { return lines_.empty() && (!o_.watch || stops_ > 0); }

  void OnStopSignal() {
    // Take gives how many signals arrived; each counts, so two at once loop twice and the second
    // stops the lines Now. Discovery stops at the first, so no new adapter is loaded.
    for (int n = signals_.Take(); n > 0; --n) {
      ++stops_;
      discover_.stop();
      const auto how = stops_ == 1 ? Line::StopHow::AtCheckPoint : Line::StopHow::Now;
      for (auto& [id, r] : lines_) r.line->Stop(how);
    }
    if (Over()) loop_.quit();
  }

  void Refresh() {
    std::vector<Reporter::Live> now;
    const auto t = Clock::now();
    for (const auto& [id, r] : lines_) {
      const auto stream = r.line->StreamAt();
      now.push_back({id, r.line->Acks(),
                     std::chrono::duration<double>(t - r.line->StartedAt()).count(),
                     stream.time_since_epoch().count() == 0
                         ? -1.0
                         : std::chrono::duration<double>(t - stream).count()});
    }
    report_.Refresh(now);
  }

  // --watch: the adapters present now against those known.
  void Discover() {
    // After a stop no adapter is looked at, so none is started.
    if (stops_ > 0) return;
    std::map<std::string, SerialDevice> present;
    for (SerialDevice& d : UsbSerialAdapters(o_.root)) present.emplace(d.path, std::move(d));
    // Gone: a line still loading one is dropped now (it may not have
    // noticed yet: a pulled adapter is not always a hang-up).
    for (auto k = known_.begin(); k != known_.end();) {
      if (present.count(k->first)) {
        ++k;
        continue;
      }
      // Only stopped: the line stays in lines_ until its Done comes through TakeEvents.
      if (k->second.line >= 0) {
        if (const auto it = lines_.find(k->second.line); it != lines_.end())
          it->second.line->Stop(Line::StopHow::Unplugged);
      }
      k = known_.erase(k);
    }
    for (const auto& [path, d] : present) {
      // An adapter replugged in the same socket keeps its path but gets a new Identity from its
      // new node, so it is loaded again; the same device left plugged in after its load is
      // skipped.
      const Identity id = IdentityOf(path);
      const auto k = known_.find(path);
      // Loaded already (or being loaded), and the same device: nothing new.
      if (k != known_.end() && (k->second.line >= 0 || k->second.identity == id)) continue;
      PortTarget t;
      t.port = d.name;
      t.device = d.name;
      t.deviceName = path;
      BatchEvent e;
      e.kind = BatchEvent::Kind::Appeared;
      e.port = d.name;
      e.device = d.name;
      e.text = d.description;
      Emit(-1, e);
      // StartLine takes nextId_ and increments it, so the id is read before the call.
      const int line = nextId_;
      StartLine(t, true, path);
      known_[path] = Known{id, line};
    }
  }

  // A reference: the options must outlive the Batch, which RunBatch's caller's do.
  const BatchOptions& o_;
  StopSignalPipe signals_;  // Ctrl-C and the rest, into the loop
  Outbox outbox_;
  Reporter report_;
  const bool live_;
  QEventLoop loop_;
  QSocketNotifier outboxWatch_;
  std::unique_ptr<QSocketNotifier> stopWatch_;
  QTimer refresh_;
  QTimer discover_;
  std::map<int, Running> lines_;
  std::map<std::string, Known> known_;
  int nextId_ = 0;
  int stops_ = 0;
  int total_ = 0;
  int tally_[5] = {0, 0, 0, 0, 0};
};

}  // namespace
}  // namespace batch

// Refuses with status 2 before anything is opened: the combination and timeout checks, then
// ResolvePorts.
int RunBatch(const BatchOptions& options) {
  std::vector<batch::PortTarget> targets;
  if (options.watch && !options.ports.empty()) {
    std::fprintf(options.err, "molta-batch: --watch takes no PORT\n");
    return 2;
  }
  if (!options.watch && options.ports.empty()) {
    std::fprintf(options.err, "molta-batch: no PORT given (or --watch)\n");
    return 2;
  }
  if (options.timeoutSeconds < 0 || !std::isfinite(options.timeoutSeconds)) {
    std::fprintf(options.err, "molta-batch: --timeout: bad number of seconds\n");
    return 2;
  }
  if (const std::string why = batch::ResolvePorts(options.ports, options.root, &targets);
      !why.empty()) {
    std::fprintf(options.err, "molta-batch: %s\n", why.c_str());
    return 2;
  }
  // live -1 asks whether out is a terminal; --json takes precedence over a live display.
  const bool live = options.live < 0 ? ::isatty(fileno(options.out)) == 1 : options.live == 1;
  const batch::ReportForm form = options.json ? batch::ReportForm::Json
                                 : live       ? batch::ReportForm::Live
                                              : batch::ReportForm::Plain;
  batch::Batch run(options, form);
  return run.Run(targets);
}

}  // namespace molta
