#include "port_thread.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "engine.h"
#include "engine_port.h"
#include "image.h"
#include "open_failure.h"
#include "vacomm.h"

namespace molta::batch {
namespace {

int MakeEventFd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

void Ring(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

constexpr std::string_view kUpgradeOk = "Upgrade OK";

// Thrown from inside a pause to leave the handler at once: the timeout ran
// out, or a stop came that does not wait for a check point.
struct LeaveNow {
  Result result;
};
constexpr std::string_view kSendingData = "Sending data...";
constexpr std::string_view kOpening = "Opening COM port...";
constexpr std::string_view kCannotOpen = "Can't open specified port";

// An open refused for a reason that passes by itself: udev still setting the
// node's group and mode (EACCES, EPERM), another program probing the adapter
// (ModemManager: EBUSY from its exclusive mode, EAGAIN from its lock).
bool PassingOpenFailure(int code) {
  return code == EACCES || code == EPERM || code == EBUSY || code == EAGAIN;
}
// How long such an open is tried again, and the first and longest gaps.
constexpr auto kRetryFor = std::chrono::seconds(15);
constexpr int kFirstRetryMs = 100;
constexpr int kLongestRetryMs = 2000;

}  // namespace

// ---------------------------------------------------------------- Outbox

Outbox::Outbox() : fd_(MakeEventFd()) {}

Outbox::~Outbox() {
  ::close(fd_);
}

void Outbox::Post(int thread, Event e) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    items_.push_back({thread, std::move(e)});
  }
  Ring(fd_);
}

std::deque<Outbox::Item> Outbox::Take() {
  Drain(fd_);
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(items_, {});
}

// ---------------------------------------------------------------- on the port's thread

// Everything of one upgrade, made on the port's thread: the window's part
// (Panel), its components and its handlers' dispatch.
class PortUpgrade : public Panel {
 public:
  explicit PortUpgrade(PortThread& owner);
  ~PortUpgrade() override = default;
  // Runs the upgrade to its end; returns how it ended (the port closed).
  Result Run();
  // Acknowledgements of the last stream as it ended.
  int LastStreamAcks() const { return lastStreamAcks_; }
  bool Opened() const { return opened_; }

  // Panel
  void Napis(std::string_view text) override;
  int PortIndex() const override { return 0; }  // the path is the port
  void SetStartEnabled(bool) override {}        // the end is judged after each handler
  void SetProgress(int position) override;
  void SetTimerEnabled(bool on) override;
  void RequestClose() override;
  void NoAnswer(std::string_view advice) override {
    if (!advice.empty()) Post(Event::Kind::NoAnswer, std::string(advice));
  }

 private:
  void Dispatch(const std::function<void()>& handler);
  void Judge();
  void OnStopAsked();
  void Finish(Result result);
  void Post(Event::Kind kind, std::string text = {});
  void Pause(int ms);
  bool RetryOpen();
  std::string WhyNotOpened() const;

  PortThread& owner_;
  const PortThread::Config& cfg_;
  QEventLoop loop_;
  TVaComm comm_;
  QTimer timer1_;
  QTimer deadline_;
  // After a stop at the next check point: whether the stream still goes on
  // (StopWait), looked at every 100 ms.
  QTimer stopWatch_;
  StopWait stopWait_;
  QSocketNotifier wake_;
  EnginePort port_;
  UpgradeEngine engine_;

  // Statuses said, by the clock, whatever the device does (a babbling one
  // flips between two statuses thousands of times a second, over as many
  // handlers): a few at once, then one each kStatusEveryMs; of those that
  // come meanwhile only the last is said, when its turn comes, before any
  // other event, and at the end.
  static constexpr int kStatusBurst = 4;
  static constexpr int64_t kStatusEveryMs = 500;
  int statusTurns_ = kStatusBurst;
  int64_t turnsAtMs_ = 0;  // when statusTurns_ was last counted up
  QTimer statusTurn_;      // the held status's turn
  std::optional<std::string> heldStatus_;
  bool StatusTurn();
  int NextTurnMs() const {
    return static_cast<int>(
        std::clamp<int64_t>(turnsAtMs_ + kStatusEveryMs - NowMs(), 0, kStatusEveryMs));
  }
  void SayHeldStatus() {
    if (heldStatus_) Post(Event::Kind::Status, *std::exchange(heldStatus_, std::nullopt));
  }

  bool started_ = false;   // Start has run
  bool stopping_ = false;  // a stop signal: out at the next check point
  bool done_ = false;
  bool stopSeenInPause_ = false;  // a stop at the next check point, seen while pausing
  bool stopSaid_ = false;         // the Stopping event has been posted
  Result result_ = Result::Failed;
  // Opens tried again: since when, the next gap, whether one is due, and
  // whether the refusal has been said.
  Clock::time_point retryingSince_{};
  int retryMs_ = kFirstRetryMs;
  bool retryDue_ = false;
  bool retrying_ = false;
  Clock::time_point deadlineAt_{};  // with a timeout: when it runs out
  std::string status_;              // the status line now
  int tenth_ = 0;                   // the last tenth of the stream reported
  int lastStreamAcks_ = 0;          // the last stream's count as it ended
  bool opened_ = false;             // the port has been opened at least once
};

PortUpgrade::PortUpgrade(PortThread& owner)
    : owner_(owner),
      cfg_(owner.config_),
      wake_(owner.wakeFd_, QSocketNotifier::Read),
      // The device resolved at the start, never a COM number looked up again.
      port_(
          comm_, [this](ComNumber) { return cfg_.target; }, cfg_.root),
      engine_(port_, *this, port_.Pausing([this](int ms) { Pause(ms); })) {
  comm_.SetKeepPace(cfg_.keepPace);
  port_.onOpened = [this] {
    retrying_ = false;
    opened_ = true;
  };
  port_.onWaiting = [this](const std::string& waiting) { Post(Event::Kind::Waiting, waiting); };
  comm_.OnRxChar = [this](int) { Dispatch([this] { engine_.VaComm1RxChar(); }); };
  comm_.OnTxEmpty = [this] { Dispatch([this] { engine_.VaComm1TxEmpty(); }); };

  timer1_.setInterval(150);
  timer1_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer1_, &QTimer::timeout, &timer1_,
                   [this] { Dispatch([this] { engine_.Timer1Timer(); }); });

  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline_, &QTimer::timeout, &deadline_, [this] { Finish(Result::TimedOut); });

  stopWatch_.setInterval(100);
  QObject::connect(&stopWatch_, &QTimer::timeout, &stopWatch_, [this] {
    Judge();
    if (done_ || !stopWait_.Stalled(engine_.Streamed(), NowMs())) return;
    Post(Event::Kind::Stopping, "the line has taken nothing for a second: stopping now");
    Finish(Result::Stopped);
  });

  statusTurn_.setSingleShot(true);
  QObject::connect(&statusTurn_, &QTimer::timeout, &statusTurn_, [this] {
    if (!heldStatus_) return;
    if (StatusTurn())
      SayHeldStatus();
    else
      statusTurn_.start(NextTurnMs());
  });

  QObject::connect(&wake_, &QSocketNotifier::activated, &wake_, [this] {
    Drain(owner_.wakeFd_);
    OnStopAsked();
  });
}

Result PortUpgrade::Run() {
  engine_.FormCreate();
  if (cfg_.timeoutSeconds > 0) {
    const auto span = std::chrono::duration<double>(cfg_.timeoutSeconds);
    deadlineAt_ = owner_.startedAt_ + std::chrono::duration_cast<Clock::duration>(span);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlineAt_ - Clock::now());
    deadline_.start(static_cast<int>(std::clamp<int64_t>(left.count(), 0, 2'000'000'000)));
  }
  // "Start!" from inside the loop, so that every way out (a stop asked for
  // meanwhile included) ends the loop that is running.
  QTimer::singleShot(0, &timer1_, [this] {
    if (done_) return;
    Dispatch([this] { engine_.BitBtn1Click(); });
    started_ = true;
    Judge();
  });
  OnStopAsked();  // a stop may have come before the loop
  if (!done_) loop_.exec();
  timer1_.stop();
  deadline_.stop();
  statusTurn_.stop();
  comm_.Close();
  SayHeldStatus();  // the last status is always said
  return result_;
}

// A sleep of this port's thread; other ports go on. Only the timeout and a
// stop that does not wait cut it short (LeaveNow): the upgrade is over then.
// A stop at the next check point is kept for after the handler.
void PortUpgrade::Pause(int ms) {
  if (cfg_.beforePause) cfg_.beforePause(cfg_.port, ms);
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  const bool late = cfg_.timeoutSeconds > 0 && until > deadlineAt_;
  const auto end = late ? std::min(until, deadlineAt_) : until;
  pollfd p{owner_.wakeFd_, POLLIN, 0};
  for (auto left = end - Clock::now(); left > Clock::duration::zero(); left = end - Clock::now()) {
    const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (::poll(&p, 1, std::max(wait, 0)) <= 0) continue;
    // Taken here so that the wait goes on; the stop is remembered and
    // handled after the handler returns.
    Drain(owner_.wakeFd_);
    const int how = owner_.stop_.load();
    if (how >= static_cast<int>(PortThread::StopHow::Now))
      throw LeaveNow{how == static_cast<int>(PortThread::StopHow::Unplugged) ? Result::Unplugged
                                                                             : Result::Stopped};
    if (!std::exchange(stopSaid_, true)) Post(Event::Kind::Stopping, "stopping after this pause");
    stopSeenInPause_ = true;
  }
  if (cfg_.timeoutSeconds > 0 && Clock::now() >= deadlineAt_) throw LeaveNow{Result::TimedOut};
}

void PortUpgrade::Post(Event::Kind kind, std::string text) {
  if (kind != Event::Kind::Status) SayHeldStatus();
  Event e;
  e.kind = kind;
  e.port = cfg_.port;
  e.device = cfg_.device;
  e.text = std::move(text);
  e.acks = owner_.Acks();
  e.elapsed = Seconds(Clock::now() - owner_.startedAt_);
  owner_.outbox_.Post(cfg_.id, std::move(e));
}

void PortUpgrade::Dispatch(const std::function<void()>& handler) {
  if (done_) return;
  EnginePort::Outcome outcome = EnginePort::Outcome::Ran;
  try {
    // Reported like the window's errors: once, not again on every tick.
    outcome = port_.Run(handler, [this](const std::string& text, bool lost) {
      std::string said = text.empty() ? "the device has gone" : text;
      // A named port carries on; what happens next is said with the loss.
      if (lost && !cfg_.watch)
        said += "; carrying on by itself when the device is back (Ctrl-C stops it instead)";
      Post(lost ? Event::Kind::Lost : Event::Kind::Error, said);
    });
  } catch (const LeaveNow& leave) {
    Finish(leave.result);
    return;
  } catch (...) {
    Post(Event::Kind::Error, "unknown error");
    outcome = comm_.Lost() ? EnginePort::Outcome::Lost : EnginePort::Outcome::Ran;
  }
  if (done_) return;
  if (outcome == EnginePort::Outcome::Lost) {
    // On the production line the adapter is gone, and the next one that
    // appears is loaded afresh; on a named port, as in the window, the
    // ticks reopen it and the upgrade goes on.
    if (cfg_.watch) {
      Finish(Result::Unplugged);
      return;
    }
    engine_.PortLost();
  }
  Judge();
  // A stop seen during a pause, after the handler has had its say (an
  // upgrade that ended in that pause ended well).
  if (!done_ && std::exchange(stopSeenInPause_, false)) OnStopAsked();
}

// Why the port did not open and what to do about it, on one line.
std::string PortUpgrade::WhyNotOpened() const {
  const EnginePort::OpenError& e = port_.LastOpenError();
  std::string line = OpenFailureReason(e.what, e.device, e.code, ComNumber::Parse(cfg_.port));
  if (const auto cut = line.find('\n'); cut != std::string::npos) line.replace(cut, 1, ". ");
  return line;
}

// "Start!" again after an open refused for a reason that passes, a little
// later each time, for a while; the refusal is said once. Returns whether
// a try is due.
bool PortUpgrade::RetryOpen() {
  const EnginePort::OpenError& e = port_.LastOpenError();
  if (!cfg_.retryOpen || e.what.empty() || !PassingOpenFailure(e.code)) return false;
  if (retryDue_) return true;
  if (!retrying_) {
    retrying_ = true;
    retryingSince_ = Clock::now();
    retryMs_ = kFirstRetryMs;
    Post(Event::Kind::Error, WhyNotOpened() + " (trying again)");
  }
  if (Clock::now() - retryingSince_ > kRetryFor) return false;
  retryDue_ = true;
  QTimer::singleShot(retryMs_, &timer1_, [this] {
    retryDue_ = false;
    if (done_) return;
    Dispatch([this] { engine_.BitBtn1Click(); });
  });
  retryMs_ = std::min(retryMs_ * 2, kLongestRetryMs);
  return true;
}

// After each handler: is this upgrade over?
void PortUpgrade::Judge() {
  if (done_ || !started_) return;
  if (!engine_.S.Active && !engine_.Reopening()) {
    if (status_ == kUpgradeOk) {
      Finish(Result::Ok);
    } else if (!stopping_ && RetryOpen()) {
      return;
    } else {
      if (!port_.LastOpenError().what.empty()) Post(Event::Kind::Error, WhyNotOpened());
      Finish(Result::Failed);
    }
    return;
  }
  // After a stop signal, a port that is not streaming (any more) stops now.
  if (stopping_ && engine_.State() != EngineState::Transferring) Finish(Result::Stopped);
}

void PortUpgrade::OnStopAsked() {
  if (done_) return;
  const int how = owner_.stop_.load();
  if (how == static_cast<int>(PortThread::StopHow::Now)) {
    Finish(Result::Stopped);
  } else if (how == static_cast<int>(PortThread::StopHow::Unplugged)) {
    Finish(Result::Unplugged);
  } else if (how == static_cast<int>(PortThread::StopHow::AtCheckPoint) && !stopping_) {
    stopping_ = true;
    const bool said = std::exchange(stopSaid_, true);
    // A confirmed exit in the window: during a stream it waits for the next
    // check point (the engine then calls RequestClose); at any other time
    // it goes ahead at once.
    if (engine_.FormClose([] { return true; })) {
      Finish(Result::Stopped);
    } else {
      if (!said) Post(Event::Kind::Stopping, "stopping at the next check point");
      stopWait_.Begin(engine_.Streamed(), NowMs());
      stopWatch_.start();
    }
  }
}

void PortUpgrade::RequestClose() {
  if (engine_.FormClose([] { return true; })) Finish(Result::Stopped);
}

void PortUpgrade::Finish(Result result) {
  if (done_) return;
  done_ = true;
  result_ = result;
  timer1_.stop();
  deadline_.stop();
  stopWatch_.stop();
  // May run inside the port's own handler: Close() allows that, and no
  // event comes after it.
  comm_.Close();
  loop_.quit();
}

void PortUpgrade::Napis(std::string_view text) {
  status_ = std::string(text);
  // While an open is tried again, its two statuses are said once.
  if (retrying_ && (text == kOpening || text == kCannotOpen)) return;
  if (heldStatus_ || !StatusTurn()) {
    heldStatus_ = status_;
    if (!statusTurn_.isActive()) statusTurn_.start(NextTurnMs());
    return;
  }
  Post(Event::Kind::Status, status_);
}

// Whether a status may be said now (and takes its turn).
bool PortUpgrade::StatusTurn() {
  const int64_t now = NowMs();
  if (statusTurns_ >= kStatusBurst) turnsAtMs_ = now;
  const int64_t due = (now - turnsAtMs_) / kStatusEveryMs;
  if (due > 0) {
    statusTurns_ = static_cast<int>(std::min<int64_t>(kStatusBurst, statusTurns_ + due));
    turnsAtMs_ += due * kStatusEveryMs;
  }
  if (statusTurns_ == 0) return false;
  --statusTurns_;
  return true;
}

void PortUpgrade::SetProgress(int position) {
  owner_.acks_.store(position, std::memory_order_relaxed);
  // The engine empties its bar at the end of a stream and at a retry; the
  // count it reached is kept for the report.
  if (position > 0) lastStreamAcks_ = position;
  if (position == 1 && status_ == kSendingData) {
    lastStreamAcks_ = 1;
    owner_.streamAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  const int tenth = std::clamp(position, 0, ExpectedAcks) * 10 / ExpectedAcks;
  if (tenth > tenth_) Post(Event::Kind::Progress);
  tenth_ = tenth;
}

void PortUpgrade::SetTimerEnabled(bool on) {
  if (!on)
    timer1_.stop();
  else if (!timer1_.isActive())
    timer1_.start();
}

// ---------------------------------------------------------------- PortThread

void PortThread::Thread::run() {
  // Stop signals are the main thread's: this thread's sleeps and waits are
  // not to be cut short by them.
  sigset_t stop;
  sigemptyset(&stop);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  Result result = Result::Failed;
  int acks = 0;
  bool opened = false;
  std::string why;
  try {
    PortUpgrade upgrade(owner_);
    result = upgrade.Run();
    acks = upgrade.LastStreamAcks();
    opened = upgrade.Opened();
  } catch (const std::exception& e) {
    why = e.what();
  }
  const Config& c = owner_.config_;
  if (!why.empty()) {
    Event e;
    e.kind = Event::Kind::Error;
    e.port = c.port;
    e.device = c.device;
    e.text = why;
    owner_.outbox_.Post(c.id, std::move(e));
  }
  // The last word: the port is closed by now.
  Event done;
  done.kind = Event::Kind::Done;
  done.port = c.port;
  done.device = c.device;
  done.result = result;
  done.opened = opened;
  done.acks = acks;
  done.elapsed = Seconds(Clock::now() - owner_.startedAt_);
  owner_.outbox_.Post(c.id, std::move(done));
  owner_.ended_.store(true, std::memory_order_release);
}

PortThread::PortThread(Config config, Outbox& outbox)
    : config_(std::move(config)), outbox_(outbox), wakeFd_(MakeEventFd()) {}

PortThread::~PortThread() {
  Join();
  ::close(wakeFd_);
}

void PortThread::Start() {
  thread_ = std::make_unique<Thread>(*this);
  thread_->setObjectName(QString::fromStdString("port " + config_.port));
  thread_->start();
}

void PortThread::Stop(StopHow how) {
  // A stronger request replaces a weaker one, never the other way round.
  int now = stop_.load();
  while (static_cast<int>(how) > now && !stop_.compare_exchange_weak(now, static_cast<int>(how))) {
  }
  Ring(wakeFd_);
}

void PortThread::Join() {
  if (thread_ && !joined_) {
    thread_->wait();
    [[maybe_unused]] const bool ended = ended_.load(std::memory_order_acquire);
    joined_ = true;
  }
}

}  // namespace molta::batch
