/*
 * Runs molta-batch's watching loop as the station service, wrapped with rules, record, page,
 * signals and systemd notifications. RunStation builds a Station, and Run does everything in a
 * fixed order: it loads the rules, opens the record, marks interrupted rows, hands the record to
 * the upgrade log and starts the page. It then wires timers, SIGHUP and the watchdog onto the Qt
 * loop and blocks in batch::Run until it stops. Every callback shares the Station's state: rules_,
 * which accept reads for each adapter; board_, which collects what the page shows; and changed_,
 * which tells the publish timer to send it.
 */
#include "station.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <ctime>
#include <memory>
#include <string_view>

#include "board.h"
#include "journal.h"
#include "page_server.h"
#include "record.h"
#include "rules.h"
#include "run.h"
#include "upgrade_log.h"

namespace molta::station {

const char* const kStationUsage =
    "usage: molta-station [--config FILE] [--database FILE]\n"
    "Loads the KOLMEX firmware into every USB serial adapter of the station that\n"
    "appears, as molta-batch --watch does, and records each upgrade. Run by\n"
    "systemd as molta-station.service; see molta-station(8).\n"
    "\n"
    "  --config FILE    the station's rules (default /etc/molta/station.conf)\n"
    "  --database FILE  the record (default /var/lib/molta/station.db)\n"
    "  -h, --help       show this and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "SIGHUP reads the rules again; SIGTERM lets each stream run to its next check\n"
    "point, then stops. Exit status: 0 after a stop, 78 without a rule or with an\n"
    "error in the configuration, 1 when the database cannot be opened.\n";

// Both "--config FILE" and "--config=FILE" are accepted. The loop stops at the first error, so
// only one error is reported.
StationArguments ParseStationArguments(int argc, const char* const* argv) {
  StationArguments a;
  for (int i = 1; i < argc && a.error.empty(); ++i) {
    const std::string_view arg = argv[i];
    const std::string_view name = arg.substr(0, arg.find('='));
    if (arg == "--help" || arg == "-h") {
      a.help = true;
    } else if (arg == "--version" || arg == "-V") {
      a.version = true;
    } else if (name == "--config" || name == "--database") {
      std::string value;
      // "--config=" gives an empty value and is refused as needing a file. "--config" as the last
      // argument has no value to take and is refused the same way.
      if (name.size() < arg.size())
        value = arg.substr(name.size() + 1);
      else if (i + 1 < argc)
        value = argv[++i];
      if (value.empty()) {
        a.error = std::string(name) + " needs a file";
        break;
      }
      (name == "--config" ? a.options.config : a.options.database) = value;
    } else {
      a.error = "unknown argument " + std::string(arg) + " (molta-station --help)";
    }
  }
  return a;
}

namespace {

class Station {
 public:
  // Only a reference is held, so the options must outlive the Station; RunStation keeps both on
  // one stack frame.
  explicit Station(const StationOptions& o) : o_(o) {}

  int Run() {
    // The rules are checked before the database is touched, so a bad configuration exits 78
    // without creating or changing the record.
    if (!Load(&rules_, "")) return kNoConfiguration;
    std::string why;
    auto record = Record::Open(o_.database, Record::Mode::Create, &why);
    if (!record) {
      Say("cannot keep the record: " + why);
      return 1;
    }
    // This runs before the record moves into the log, so rows left 'running' by the previous run
    // are closed before any new row is begun.
    for (Upgrade& u : record->MarkInterrupted()) {
      Say("upgrade " + std::to_string(u.id) + " begun " + u.started +
          " was interrupted: " + JournalMessage(u));
      if (o_.journal) JournalUpgrade(u);
    }
    if (!record->Error().empty()) Say("cannot mark interrupted upgrades: " + record->Error());

    // The log takes ownership of the record; from here on only the log writes rows.
    batch::UpgradeLog log(std::move(record), MOLTA_VERSION, o_.journal, o_.root);
    StartPage();
    // The status line when it changes (progress events do not change it).
    std::string shown;
    // StatusLine is recomputed on every change, but systemd is told only when its text differs
    // from the last line sent.
    log.onChange = [&] {
      if (std::string line = log.StatusLine(); line != shown) Notify("STATUS=" + (shown = line));
    };
    log.onFault = [&](const std::string& fault) { Say("not recorded: " + fault); };
    log.onStarted = [&](const std::string& port, const Upgrade& row) {
      board_.Started(port, row);
      changed_ = true;
    };
    // The page's data, published four times a second when it has changed:
    // the server's threads take it from there.
    QTimer publish;
    if (page_) {
      ReadRecord();
      // With 250 ms per tick, 240 ticks are 60 s. The day's counts are therefore re-read once a
      // minute, which lets them roll over after midnight even with no upgrade finishing.
      publish.setInterval(250);
      QObject::connect(&publish, &QTimer::timeout, &publish, [&] {
        if (board_.Look()) changed_ = true;
        if (++ticks_ % 240 == 0) ReadRecord();  // the day's counts past midnight
        if (changed_) page_->Publish(board_.Json());
        // The flag is cleared whether or not anything was published, so only changes made after
        // this tick trigger the next publish.
        changed_ = false;
      });
      publish.start();
    }

    // SIGHUP, blocked in every thread (main.cpp), read here.
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    // Pending SIGHUPs are read from a descriptor instead of a handler, so Reload runs on the
    // loop's own thread. If signalfd fails, SIGHUP is simply not watched.
    const int hupFd = ::signalfd(-1, &hangup, SFD_CLOEXEC | SFD_NONBLOCK);
    std::unique_ptr<QSocketNotifier> hupWatch;
    if (hupFd >= 0) {
      hupWatch = std::make_unique<QSocketNotifier>(hupFd, QSocketNotifier::Read);
      QObject::connect(hupWatch.get(), &QSocketNotifier::activated, hupWatch.get(), [&] {
        signalfd_siginfo info;
        // The descriptor is non-blocking, so this drains every queued SIGHUP; several quick
        // reloads then cost one Reload.
        while (::read(hupFd, &info, sizeof info) == sizeof info) {
        }
        Reload();
      });
    }

    // The watchdog, fed from the loop the station runs in.
    QTimer watchdog;
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
      // The watchdog time is in microseconds, and dividing by 2000 gives half of it in
      // milliseconds: WatchdogSec=30 gives 30000000 µs and a 15000 ms interval.
      watchdog.setInterval(static_cast<int>(std::max<std::uint64_t>(usec / 2000, 1)));
      QObject::connect(&watchdog, &QTimer::timeout, &watchdog, [&] { Notify("WATCHDOG=1"); });
      watchdog.start();
    }

    batch::Options b;
    b.watch = true;
    b.root = o_.root;
    b.out = o_.err;
    b.err = o_.err;
    b.live = 0;
    b.settleMs = o_.settleMs;
    b.log = &log;
    // rules_ is read at each adapter, so rules swapped in by a reload govern the next adapter
    // found while streams already running go on.
    b.accept = [this](const SerialDevice& d) {
      if (!rules_.Matches(d)) return false;
      board_.Accepted(d);
      return true;
    };
    // tune runs before onLive and onEvent are wrapped, so callbacks a test installs are captured
    // as `theirs` and still called first.
    if (o_.tune) o_.tune(b);
    b.onLive = [&, theirs = b.onLive](const std::string& port, int acks, double streamed) {
      if (theirs) theirs(port, acks, streamed);
      board_.Live(port, acks, streamed);
      changed_ = true;
    };
    bool ready = false;
    b.onEvent = [&, theirs = b.onEvent](const batch::Event& e) {
      if (theirs) theirs(e);
      board_.Seen(e);
      changed_ = true;
      if (e.kind == batch::Event::Kind::Done && page_) ReadRecord();
      // READY=1 is sent once, at the first Watching event, so systemd considers the service
      // started only when adapters are actually being watched.
      if (e.kind == batch::Event::Kind::Watching && !ready) {
        ready = true;
        Say("loading the adapters of: " + rules_.Describe() + "; recording in " + o_.database);
        Notify("READY=1\nSTATUS=" + log.StatusLine());
      }
    };
    batch::Run(b);
    // The timer stops and the page closes before STOPPING=1, so nothing is published once the stop
    // is announced.
    publish.stop();
    page_.reset();
    Notify("STOPPING=1\nSTATUS=stopped; " + log.StatusLine());
    if (hupFd >= 0) {
      // The notifier is destroyed before its descriptor is closed, so it never watches a closed
      // descriptor.
      hupWatch.reset();
      ::close(hupFd);
    }
    return 0;
  }

 private:
  // The rules of the configuration into `rules`; false (said) when it has
  // an error or no rule.
  bool Load(Rules* rules, const std::string& keeping) {
    Rules fresh;
    std::string why = LoadRules(o_.config, &fresh);
    // A file that reads without error but holds no socket, model or serial rule is treated as an
    // error too. Page lines alone do not count as a rule.
    if (why.empty() && fresh.Empty())
      why = o_.config +
            ": no rule (socket, model or serial; see molta-station.conf(5)): nothing is loaded "
            "until one is written";
    // On failure `rules` and the board are left untouched. `keeping` is "" at start and names the
    // rules still in force on a reload.
    if (!why.empty()) {
      Say(why + keeping);
      Notify("STATUS=" + why + keeping);
      return false;
    }
    *rules = std::move(fresh);
    board_.SetRules(*rules);
    return true;
  }

  void Reload() {
    // The old page settings are copied before Load replaces rules_, so the comparison below sees
    // both.
    const PageAddress page = rules_.page;
    const std::vector<std::string> hosts = rules_.pageHosts;
    if (!Load(&rules_, "; keeping the rules before: " + rules_.Describe())) return;
    Say("configuration read again: loading the adapters of: " + rules_.Describe());
    changed_ = true;
    // The listener stays as it was started: a stream open on it is never
    // cut by a reload.
    if (rules_.page.on != page.on || rules_.page.Text() != page.Text() || rules_.pageHosts != hosts)
      Say("the page's lines changed: they are read when the station starts (systemctl "
          "restart molta-station); the page stays as it was");
  }

  // The page, when the configuration has it (on the loopback address
  // unless it says otherwise); a page that cannot listen is said, and the
  // station loads without it.
  void StartPage() {
    if (!rules_.page.on) {
      Say("no page (page = off)");
      return;
    }
    std::string why;
    page_ = PageServer::Start(rules_.page, rules_.pageHosts, &why);
    if (!page_) {
      Say("no page: " + why);
      return;
    }
    PageAddress shown = rules_.page;
    // The listener's actual port is shown, not the configured one, because port 0 lets the system
    // choose.
    shown.port = page_->Port();
    if (shown.Loopback())
      Say("the page is at http://" + shown.Text() + "/ (this machine only)");
    else
      Say("the page is OPEN TO THE NETWORK at http://" + shown.Text() + "/ (page = in " +
          o_.config + "): anyone who can reach this address can watch it");
    if (o_.onPage) o_.onPage(page_->Port());
    page_->Publish(board_.Json());
  }

  // The day's counts and the last upgrades, from the record.
  void ReadRecord() {
    // The read-only handle is opened on first use and kept. If it fails to open, the page simply
    // gets no counts this time and the next call tries again.
    if (!reader_) {
      std::string why;
      reader_ = Record::Open(o_.database, Record::Mode::ReadOnly, &why);
      if (!reader_) return;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Midnight is found in local time and then written in UTC. In a zone two hours ahead of UTC,
    // local midnight becomes 22:00:00 UTC of the previous day, so "since" follows the station's
    // local day.
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    const std::time_t midnight = std::mktime(&local);
    std::tm utc{};
    ::gmtime_r(&midnight, &utc);
    char since[32];
    std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%S", &utc);
    board_.Record(reader_->CountSince(since), reader_->Latest());
    changed_ = true;
  }

  void Say(const std::string& line) {
    // Flushed after each line so every event reaches the journal when it happens.
    std::fprintf(o_.err, "molta-station: %s\n", line.c_str());
    std::fflush(o_.err);
  }

  void Notify(const std::string& what) {
    // The test hook sees each notification before it goes to systemd.
    if (o_.onNotify) o_.onNotify(what);
    sd_notify(0, what.c_str());
  }

  const StationOptions& o_;
  Rules rules_;
  Board board_{o_.root};
  std::unique_ptr<PageServer> page_;
  std::unique_ptr<Record> reader_;
  // Starts true so the first publish tick sends the board.
  bool changed_ = true;
  // Counts publish ticks; only ReadRecord's once-a-minute check uses it.
  int ticks_ = 0;
};

}  // namespace

int RunStation(const StationOptions& options) {
  Station station(options);
  return station.Run();
}

}  // namespace molta::station
