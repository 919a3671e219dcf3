#include "run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "comports.h"
#include "machine.h"
#include "numbers.h"
#include "port_thread.h"
#include "ports.h"
#include "report.h"
#include "stop_signal_pipe.h"
#include "upgrade_log.h"
#include "watch.h"

namespace molta::batch {
namespace {

constexpr const char* kWatching = "watching for USB serial adapters, Ctrl-C to stop";

// Which adapters --watch loads, and what it says of those it leaves alone
// (once each).
struct Choice {
  std::function<bool(const SerialDevice&)> accept;
  std::set<std::string> leftAlone;  // those present now
};
std::string LeftAloneKey(const SerialDevice& d) {
  return d.identity + "\n" + d.node;
}
// Descriptors each port's upgrade holds at once: the port, the pump's timer,
// its thread's wake-up and its event loop's, and two for what a reopen
// reads in passing (sysfs, /dev).
constexpr rlim_t kDescriptorsEachPort = 6;
// Beyond those open already: the main loop's, the output's own, and what
// Qt and the COM numbers' memory open along the way.
constexpr rlim_t kDescriptorsBesides = 32;

// Whether this process may open what `ports` ports need: its own limit
// raised as far as the hard one allows (--watch: as far as it goes, the
// adapters to come are not known), or why not, before anything is opened.
std::string EnoughDescriptors(std::size_t ports, bool watch) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  rlim_t open = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++open;
  const rlim_t need = open + kDescriptorsBesides + kDescriptorsEachPort * ports;
  const rlim_t want = watch ? lim.rlim_max : need;
  if (lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = std::min(want, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur >= need) return {};
  return std::to_string(ports) + " ports need about " + std::to_string(need) +
         " open files, and this process may have " + std::to_string(lim.rlim_cur) +
         " at most (ulimit -n, hard limit " + std::to_string(lim.rlim_max) +
         "): name fewer ports at once, or raise the limit";
}

class MainLoop {
 public:
  MainLoop(const Options& o, ReportForm form, Choice choice, UpgradeLog* log)
      : o_(o),
        choice_(std::move(choice)),
        log_(log),
        report_(o.out, form),
        live_(form == ReportForm::Live),
        watch_(std::chrono::milliseconds(o.settleMs)),
        outboxWatch_(outbox_.fd(), QSocketNotifier::Read) {
    QObject::connect(&outboxWatch_, &QSocketNotifier::activated, &outboxWatch_,
                     [this] { TakeEvents(); });
    if (signals_.fd() >= 0) {
      stopWatch_ = std::make_unique<QSocketNotifier>(signals_.fd(), QSocketNotifier::Read);
      QObject::connect(stopWatch_.get(), &QSocketNotifier::activated, stopWatch_.get(),
                       [this] { OnStopSignal(); });
    }
    refresh_.setInterval(250);
    QObject::connect(&refresh_, &QTimer::timeout, &refresh_, [this] { Refresh(); });
    discover_.setInterval(o.settleMs > 0 ? std::min(250, o.settleMs) : 250);
    QObject::connect(&discover_, &QTimer::timeout, &discover_, [this] { Discover(); });
  }

  int Exec(const std::vector<PortTarget>& targets) {
    for (const PortTarget& t : targets) StartPort(t, false, t.port);
    if (o_.watch) {
      Event e;
      e.kind = Event::Kind::Watching;
      e.text = kWatching;
      if (!choice_.accept)
        e.text += "; every one that appears is loaded (no --config, --socket, --model or --serial)";
      Emit(-1, e);
      Discover();
      discover_.start();
    }
    if (live_ || o_.onLive) refresh_.start();
    if (!Over()) loop_.exec();
    refresh_.stop();
    discover_.stop();
    report_.Finish();

    Event tally;
    tally.kind = Event::Kind::Tally;
    tally.attempts = attempts_;
    for (const auto& [device, result] : lastResult_) ++tally.devices[result];
    Emit(-1, tally);
    report_.Flush();
    return tally.devices[Result::Ok] == tally.devices.Total() ? 0 : 1;
  }

 private:
  struct Running {
    std::unique_ptr<PortThread> thread;
    std::string device;  // the device it loads, for the tally
    std::string port;    // as named
  };

  void StartPort(const PortTarget& t, bool watched, const std::string& device) {
    PortThread::Config c;
    c.id = nextId_++;
    c.port = t.port;
    c.device = t.device.name;
    c.target = t.device;
    c.root = o_.root;
    c.keepPace = o_.keepPace;
    c.watch = watched;
    c.retryOpen = watched;
    c.timeoutSeconds = o_.timeoutSeconds;
    c.beforePause = o_.beforePause;
    const int id = c.id;
    const std::string& shown = t.device.name;
    report_.AddRow(id, shown.empty() || shown == t.port ? t.port : t.port + " (" + shown + ")",
                   watched);
    if (log_) log_->Started(id, t);
    auto thread = std::make_unique<PortThread>(std::move(c), outbox_);
    thread->Start();
    running_[id] = Running{std::move(thread), device, t.port};
  }

  void Emit(int row, const Event& e) {
    report_.Show(row, e);
    if (log_ && row >= 0) log_->Seen(row, e);
    if (o_.onEvent) o_.onEvent(e);
  }

  void TakeEvents() {
    for (Outbox::Item& item : outbox_.Take()) {
      Emit(item.thread, item.event);
      if (item.event.kind != Event::Kind::Done) continue;
      const auto it = running_.find(item.thread);
      if (it == running_.end()) continue;
      it->second.thread->Join();  // its last word: the thread is ending
      ++attempts_[item.event.result];
      lastResult_[it->second.device] = item.event.result;
      watch_.Ended(item.thread);
      running_.erase(it);
    }
    if (Over()) loop_.quit();
  }

  bool Over() const { return running_.empty() && (!o_.watch || stops_ > 0); }

  void OnStopSignal() {
    for (int n = signals_.Take(); n > 0; --n) {
      ++stops_;
      discover_.stop();
      const auto how = stops_ == 1 ? PortThread::StopHow::AtCheckPoint : PortThread::StopHow::Now;
      for (auto& [id, r] : running_) r.thread->Stop(how);
    }
    if (Over()) loop_.quit();
  }

  void Refresh() {
    std::vector<Reporter::Live> now;
    const auto t = Clock::now();
    for (const auto& [id, r] : running_) {
      const auto stream = r.thread->StreamAt();
      now.push_back({id, r.thread->Acks(),
                     std::chrono::duration<double>(t - r.thread->StartedAt()).count(),
                     stream.time_since_epoch().count() == 0
                         ? -1.0
                         : std::chrono::duration<double>(t - stream).count()});
    }
    if (live_) report_.Refresh(now);
    if (o_.onLive)
      for (const Reporter::Live& l : now) o_.onLive(running_.at(l.row).port, l.acks, l.streamed);
  }

  // --watch: the adapters present now against those known.
  void Discover() {
    if (stops_ > 0) return;
    const std::vector<SerialDevice> present = IdentifiedAdapters(o_.root);
    // An adapter left alone is forgotten once it goes: said again when it
    // comes back, and a week of plug cycles keeps nothing of it.
    std::erase_if(choice_.leftAlone, [&](const std::string& key) {
      return std::none_of(present.begin(), present.end(),
                          [&](const SerialDevice& d) { return LeftAloneKey(d) == key; });
    });
    const AdapterWatch::Step step = watch_.Look(present, Clock::now());
    for (const int id : step.drop)
      if (const auto it = running_.find(id); it != running_.end())
        it->second.thread->Stop(PortThread::StopHow::Unplugged);
    for (const SerialDevice& d : step.start) {
      if (!Chosen(d)) continue;
      PortTarget t;
      t.port = d.name;
      t.device = ResolveAdapter(d);  // opened by its socket's link once udev has made it
      Event e;
      e.kind = Event::Kind::Appeared;
      e.port = d.name;
      e.device = d.name;
      e.text = d.description;
      Emit(-1, e);
      watch_.Loading(d, nextId_);
      StartPort(t, true, d.identity);
    }
    if (o_.onLook) o_.onLook();
  }

  // Whether an adapter is the station's; one that is not is never opened,
  // and said once while it stays.
  bool Chosen(const SerialDevice& d) {
    if (!choice_.accept || choice_.accept(d)) return true;
    if (choice_.leftAlone.insert(LeftAloneKey(d)).second) {
      Event e;
      e.kind = Event::Kind::Watching;
      e.text = d.name + " (" + d.Label() + (d.model.empty() ? "" : ", " + d.model) + " at " +
               d.socketIdentity + "): not the station's, left alone";
      Emit(-1, e);
    }
    return false;
  }

  const Options& o_;
  Choice choice_;
  UpgradeLog* log_;
  StopSignalPipe signals_;  // Ctrl-C and the rest, into the loop
  Outbox outbox_;
  Reporter report_;
  const bool live_;
  AdapterWatch watch_;
  QEventLoop loop_;
  QSocketNotifier outboxWatch_;
  std::unique_ptr<QSocketNotifier> stopWatch_;
  QTimer refresh_;
  QTimer discover_;
  std::map<int, Running> running_;
  int nextId_ = 0;
  int stops_ = 0;
  Tally attempts_;
  std::map<std::string, Result> lastResult_;  // each device's last upgrade
};

}  // namespace

int Run(const Options& options) {
  if (const std::string why = CheckOptions(options); !why.empty()) {
    std::fprintf(options.err, "molta-batch: %s\n", why.c_str());
    return 2;
  }
  if (options.list) return ListComNumbers(options);
  if (options.history) return PrintHistory(options);
  if (options.forget) return ForgetComNumber(options);
  if (const std::string why = EnoughDescriptors(options.ports.size(), options.watch);
      !why.empty()) {
    std::fprintf(options.err, "molta-batch: %s\n", why.c_str());
    return 2;
  }
  std::vector<PortTarget> targets;
  if (const std::string why = ResolvePorts(options.ports, options.root, &targets); !why.empty()) {
    std::fprintf(options.err, "molta-batch: %s\n", why.c_str());
    return 2;
  }
  const bool live = options.live < 0 ? ::isatty(fileno(options.out)) == 1 : options.live == 1;
  const ReportForm form = options.json ? ReportForm::Json
                          : live       ? ReportForm::Live
                                       : ReportForm::Plain;
  Choice choice;
  if (options.accept) {
    choice.accept = options.accept;
  } else if (options.watch) {
    station::Rules rules = options.rules;
    for (const std::string& file : options.configs) {
      if (const std::string why = station::LoadRules(file, &rules); !why.empty()) {
        std::fprintf(options.err, "molta-batch: %s\n", why.c_str());
        return 2;
      }
    }
    if (!options.configs.empty() && rules.Empty()) {
      std::fprintf(options.err,
                   "molta-batch: --config: no rule in %s (socket, model or serial); without "
                   "--config every adapter is loaded\n",
                   options.configs.front().c_str());
      return 2;
    }
    if (!rules.Empty()) choice.accept = [rules](const SerialDevice& d) { return rules.Matches(d); };
  }
  std::unique_ptr<UpgradeLog> own;
  UpgradeLog* log = options.log;
  if (!log) {
    own = UpgradeLog::ForBatch(options);
    log = own.get();
  }
  MainLoop loop(options, form, std::move(choice), log);
  return loop.Exec(targets);
}

}  // namespace molta::batch
