#include "line.h"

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
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine.h"
#include "engine_port.h"
#include "image.h"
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

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

constexpr std::string_view kUpgradeOk = "Upgrade OK";

// Thrown from inside a pause to leave the handler at once: the timeout ran
// out, or a stop came that does not wait for a check point.
struct LeaveNow {
  BatchResult result;
};
constexpr std::string_view kSendingData = "Sending data...";

}  // namespace

// ---------------------------------------------------------------- Outbox

Outbox::Outbox() : fd_(MakeEventFd()) {}

Outbox::~Outbox() {
  ::close(fd_);
}

void Outbox::Post(int line, BatchEvent e) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    items_.push_back({line, std::move(e)});
  }
  Ring(fd_);
}

std::deque<Outbox::Item> Outbox::Take() {
  Drain(fd_);
  std::lock_guard<std::mutex> hold(lock_);
  return std::exchange(items_, {});
}

// ---------------------------------------------------------------- the line's thread

// Everything of one upgrade, made on the line's thread: the window's part
// (Panel), its components and its handlers' dispatch.
class Runner : public Panel {
 public:
  explicit Runner(Line& line);
  ~Runner() override = default;
  // Runs the upgrade to its end; returns how it ended (the port closed).
  BatchResult Run();

  // Panel
  void Napis(std::string_view text) override;
  int PortIndex() const override { return cfg_.portNum - 1; }
  void SetStartEnabled(bool) override {}  // the end is judged after each handler
  void SetProgress(int position) override;
  void SetTimerEnabled(bool on) override;
  void RequestClose() override;

 private:
  void Dispatch(const std::function<void()>& handler);
  void Judge();
  void OnStopAsked();
  void Finish(BatchResult result);
  void Post(BatchEvent::Kind kind, std::string text = {});
  void Pause(int ms);

  Line& line_;
  const LineConfig& cfg_;
  QEventLoop loop_;
  TVaComm comm_;
  QTimer timer1_;
  QTimer deadline_;
  QSocketNotifier wake_;
  EnginePort port_{comm_};
  UpgradeEngine engine_;

  bool started_ = false;   // Start has run
  bool stopping_ = false;  // a stop signal: out at the next check point
  bool done_ = false;
  BatchResult result_ = BatchResult::Failed;
  Clock::time_point deadlineAt_{};  // with a timeout: when it runs out
  std::string status_;              // the status line now
  int tenth_ = 0;                   // the last tenth of the stream reported
};

Runner::Runner(Line& line)
    : line_(line),
      cfg_(line.config_),
      wake_(line.wakeFd_, QSocketNotifier::Read),
      engine_(port_, *this, [this](int ms) { Pause(ms); }) {
  comm_.SetDeviceName(cfg_.deviceName);
  comm_.SetRoot(cfg_.root);
  comm_.SetKeepPace(cfg_.keepPace);
  comm_.OnRxChar = [this](int) { Dispatch([this] { engine_.VaComm1RxChar(); }); };
  comm_.OnTxEmpty = [this] { Dispatch([this] { engine_.VaComm1TxEmpty(); }); };

  timer1_.setInterval(150);
  timer1_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer1_, &QTimer::timeout, &timer1_,
                   [this] { Dispatch([this] { engine_.Timer1Timer(); }); });

  deadline_.setSingleShot(true);
  deadline_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline_, &QTimer::timeout, &deadline_,
                   [this] { Finish(BatchResult::TimedOut); });

  QObject::connect(&wake_, &QSocketNotifier::activated, &wake_, [this] {
    Drain(line_.wakeFd_);
    OnStopAsked();
  });
}

BatchResult Runner::Run() {
  engine_.FormCreate();
  if (cfg_.timeoutSeconds > 0) {
    const auto span = std::chrono::duration<double>(cfg_.timeoutSeconds);
    deadlineAt_ = line_.startedAt_ + std::chrono::duration_cast<Clock::duration>(span);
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
  comm_.Close();
  return result_;
}

// A sleep of this line's thread; other lines go on. Only the timeout and a
// stop that does not wait cut it short (LeaveNow): the line is over then.
void Runner::Pause(int ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  const bool late = cfg_.timeoutSeconds > 0 && until > deadlineAt_;
  if (cfg_.pause) {
    cfg_.pause(cfg_.port, ms);
  } else {
    pollfd p{line_.wakeFd_, POLLIN, 0};
    for (auto left = until - Clock::now(); left > Clock::duration::zero();
         left = until - Clock::now()) {
      if (late && Clock::now() >= deadlineAt_) break;
      const auto step = late ? std::min(left, deadlineAt_ - Clock::now()) : left;
      const int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
      if (p.fd >= 0 && ::poll(&p, 1, std::max(wait, 0)) > 0) {
        if (line_.stop_.load() >= static_cast<int>(Line::StopHow::Now))
          throw LeaveNow{line_.stop_.load() == static_cast<int>(Line::StopHow::Unplugged)
                             ? BatchResult::Unplugged
                             : BatchResult::Stopped};
        p.fd = -1;  // a stop at the next check point: the loop sees it later
      } else if (p.fd < 0) {
        std::this_thread::sleep_for(step);
      }
    }
  }
  if (cfg_.timeoutSeconds > 0 && Clock::now() >= deadlineAt_) throw LeaveNow{BatchResult::TimedOut};
}

void Runner::Post(BatchEvent::Kind kind, std::string text) {
  BatchEvent e;
  e.kind = kind;
  e.port = cfg_.port;
  e.device = cfg_.device;
  e.text = std::move(text);
  e.acks = line_.Acks();
  e.elapsed = Seconds(Clock::now() - line_.startedAt_);
  line_.outbox_.Post(cfg_.id, std::move(e));
}

void Runner::Dispatch(const std::function<void()>& handler) {
  if (done_) return;
  EnginePort::Outcome outcome = EnginePort::Outcome::Ran;
  try {
    // Reported like the window's errors: once, not again on every tick.
    outcome = port_.Run(handler, [this](const std::string& text, bool lost) {
      Post(lost ? BatchEvent::Kind::Lost : BatchEvent::Kind::Error,
           text.empty() ? "the device has gone" : text);
    });
  } catch (const LeaveNow& leave) {
    Finish(leave.result);
    return;
  } catch (...) {
    Post(BatchEvent::Kind::Error, "unknown error");
    outcome = comm_.Lost() ? EnginePort::Outcome::Lost : EnginePort::Outcome::Ran;
  }
  if (done_) return;
  if (outcome == EnginePort::Outcome::Lost) {
    // On the production line the adapter is gone, and the next one that
    // appears is loaded afresh; on a named port, as in the window, the
    // ticks reopen it and the upgrade goes on.
    if (cfg_.watch) {
      Finish(BatchResult::Unplugged);
      return;
    }
    engine_.PortLost();
  }
  Judge();
}

// After each handler: is this upgrade over?
void Runner::Judge() {
  if (done_ || !started_) return;
  if (!engine_.S.Active && !engine_.Reopening()) {
    if (status_ == kUpgradeOk) {
      Finish(BatchResult::Ok);
    } else {
      if (!port_.LastOpenError().what.empty())
        Post(BatchEvent::Kind::Error, port_.LastOpenError().what);
      Finish(BatchResult::Failed);
    }
    return;
  }
  // After a stop signal, a port that is not streaming (any more) stops now.
  if (stopping_ && engine_.State() != EngineState::Transferring) Finish(BatchResult::Stopped);
}

void Runner::OnStopAsked() {
  if (done_) return;
  const int how = line_.stop_.load();
  if (how == static_cast<int>(Line::StopHow::Now)) {
    Finish(BatchResult::Stopped);
  } else if (how == static_cast<int>(Line::StopHow::Unplugged)) {
    Finish(BatchResult::Unplugged);
  } else if (how == static_cast<int>(Line::StopHow::AtCheckPoint) && !stopping_) {
    stopping_ = true;
    // A confirmed exit in the window: during a stream it waits for the next
    // check point (the engine then calls RequestClose); at any other time
    // it goes ahead at once.
    if (engine_.FormClose([] { return true; })) {
      Finish(BatchResult::Stopped);
    } else {
      Post(BatchEvent::Kind::Stopping, "stopping at the next check point");
    }
  }
}

void Runner::RequestClose() {
  if (engine_.FormClose([] { return true; })) Finish(BatchResult::Stopped);
}

void Runner::Finish(BatchResult result) {
  if (done_) return;
  done_ = true;
  result_ = result;
  timer1_.stop();
  deadline_.stop();
  // May run inside the port's own handler: Close() allows that, and no
  // event comes after it.
  comm_.Close();
  loop_.quit();
}

void Runner::Napis(std::string_view text) {
  status_ = std::string(text);
  Post(BatchEvent::Kind::Status, status_);
}

void Runner::SetProgress(int position) {
  line_.acks_.store(position, std::memory_order_relaxed);
  if (position == 1 && status_ == kSendingData) {
    line_.streamAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  const int tenth = std::clamp(position, 0, ExpectedAcks) * 10 / ExpectedAcks;
  if (tenth > tenth_) Post(BatchEvent::Kind::Progress);
  tenth_ = tenth;
}

void Runner::SetTimerEnabled(bool on) {
  if (!on)
    timer1_.stop();
  else if (!timer1_.isActive())
    timer1_.start();
}

// ---------------------------------------------------------------- Line

void Line::Thread::run() {
  // Stop signals are the main thread's: a line's sleeps and waits are not
  // to be cut short by them.
  sigset_t stop;
  sigemptyset(&stop);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  BatchResult result = BatchResult::Failed;
  std::string why;
  try {
    Runner runner(line_);
    result = runner.Run();
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) {
    BatchEvent e;
    e.kind = BatchEvent::Kind::Error;
    e.port = line_.config_.port;
    e.device = line_.config_.device;
    e.text = why;
    line_.outbox_.Post(line_.config_.id, std::move(e));
  }
  // The last word: the port is closed by now.
  BatchEvent done;
  done.kind = BatchEvent::Kind::Done;
  done.port = line_.config_.port;
  done.device = line_.config_.device;
  done.result = result;
  done.acks = line_.Acks();
  done.elapsed = Seconds(Clock::now() - line_.startedAt_);
  line_.outbox_.Post(line_.config_.id, std::move(done));
  line_.ended_.store(true, std::memory_order_release);
}

Line::Line(LineConfig config, Outbox& outbox)
    : config_(std::move(config)), outbox_(outbox), wakeFd_(MakeEventFd()) {}

Line::~Line() {
  Join();
  ::close(wakeFd_);
}

void Line::Start() {
  thread_ = std::make_unique<Thread>(*this);
  thread_->setObjectName(QString::fromStdString("line " + config_.port));
  thread_->start();
}

void Line::Stop(StopHow how) {
  // A stronger request replaces a weaker one, never the other way round.
  int now = stop_.load();
  while (static_cast<int>(how) > now && !stop_.compare_exchange_weak(now, static_cast<int>(how))) {
  }
  Ring(wakeFd_);
}

void Line::Join() {
  if (thread_ && !joined_) {
    thread_->wait();
    [[maybe_unused]] const bool ended = ended_.load(std::memory_order_acquire);
    joined_ = true;
  }
}

}  // namespace molta::batch
