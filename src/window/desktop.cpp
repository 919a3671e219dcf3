#include "desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace molta {
namespace {

constexpr const char* kAppUri = "application://io.github.molta.Molta.desktop";
constexpr const char* kIconName = "io.github.molta.Molta";
constexpr const char* kDesktopEntry = "io.github.molta.Molta";

// How long a Desktop that goes lets what it still has to say reach the bus.
constexpr std::chrono::milliseconds kFlushFor{250};

// How long a Desktop that goes waits for its thread to see it go (the thread
// only ever waits in poll(), which the stop wakes); one still busy after
// that (resolving a tcp: bus's host name) is left to end by itself.
constexpr std::chrono::seconds kStopWait{1};

// The session bus the desktop gave this process, or an empty text. Only the
// address is looked up here: libdbus's and sd-bus's own lookups would start
// a bus ("autolaunch") where there is none.
std::string SessionBusAddress() {
  const QString given = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (!given.isEmpty()) return given.toStdString();
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QString socket = QDir(runtime).filePath("bus");
  if (!QFileInfo(socket).exists()) return {};
  return "unix:path=" + socket.toStdString();
}

// Milliseconds from now to sd-bus's deadline (CLOCK_MONOTONIC microseconds,
// UINT64_MAX for none), as poll() takes them.
int PollTimeout(uint64_t deadline) {
  if (deadline == UINT64_MAX) return -1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t us = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
  if (deadline <= us) return 0;
  return int(std::min<uint64_t>((deadline - us + 999) / 1000, 60000));
}

}  // namespace

// The thread that reaches the bus, and what it hands over. Shared by the
// thread and the Desktop, so either may be the last to go.
class Desktop::Link {
 public:
  explicit Link(std::string address) : address_(std::move(address)) {
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Link() {
    // Stop() joins; a thread left to end by itself is let go here (this may
    // run on it, as it lets go of the last share).
    if (thread_.joinable()) thread_.detach();
    if (bus_) sd_bus_close_unref(bus_);
    if (stop_ >= 0) close(stop_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  static std::shared_ptr<Link> Start(std::string address) {
    auto link = std::make_shared<Link>(std::move(address));
    if (link->stop_ < 0) return nullptr;
    link->thread_ = std::thread([link] { link->Reach(); });
    return link;
  }

  const std::string& Address() const { return address_; }

  // The connection, once the bus has answered; the caller owns it from then
  // on. Never waits.
  sd_bus* Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(bus_, nullptr);
  }

  // Waits up to `limit` for the bus to answer or the attempt to end; true
  // when it answered.
  bool WaitForAnswer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, limit, [this] { return finished_; });
    return answered_;
  }

  // Ends the attempt (a connection that came meanwhile is closed) and lets
  // the thread go.
  void Stop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
    std::unique_lock lock(mutex_);
    const bool ended = done_.wait_for(lock, kStopWait, [this] { return finished_; });
    lock.unlock();
    if (ended)
      thread_.join();
    else
      thread_.detach();
  }

 private:
  // The connection: connect, authenticate and Hello, each step without
  // blocking, waiting only in poll() on the socket and on the stop.
  void Reach() {
    sd_bus* bus = nullptr;
    bool answered = false;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
      for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (sd_bus_is_ready(bus) > 0) {
          answered = true;
          break;
        }
        if (r > 0) continue;
        const int events = sd_bus_get_events(bus);
        uint64_t deadline = UINT64_MAX;
        if (events < 0 || sd_bus_get_timeout(bus, &deadline) < 0) break;
        pollfd fds[2] = {{sd_bus_get_fd(bus), short(events), 0}, {stop_, POLLIN, 0}};
        if (poll(fds, 2, PollTimeout(deadline)) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
      }
    }
    if (!answered && bus) bus = sd_bus_close_unref(bus);
    std::lock_guard lock(mutex_);
    bus_ = bus;
    answered_ = answered;
    finished_ = true;
    done_.notify_all();
  }

  const std::string address_;
  int stop_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_;
  sd_bus* bus_ = nullptr;  // answered, not yet taken
  bool answered_ = false;
  bool finished_ = false;
};

namespace {

// What ReachSessionBusFirst started, for the first Desktop made afterwards.
std::shared_ptr<Desktop::Link> early;

}  // namespace

bool ReachSessionBusFirst(std::chrono::milliseconds grace) {
  const std::string address = SessionBusAddress();
  if (!address.empty()) early = Desktop::Link::Start(address);
  const bool answered = early && early->WaitForAnswer(grace);
  if (!answered) {
    // Qt makes its default session-bus connection under this name, once, on
    // first use. Made now with no address, it fails at once and stays failed,
    // so Qt's own users of the bus find none instead of waiting on it.
    QDBusConnection::connectToBus(QString(), "qt_default_session_bus");
  }
  return answered;
}

Desktop::Desktop() {
  const std::string address = SessionBusAddress();
  if (early && early->Address() == address)
    link_ = std::move(early);
  else if (!address.empty())
    link_ = Link::Start(address);
  if (early) {
    early->Stop();
    early.reset();
  }
}

Desktop::~Desktop() {
  if (bus_) {
    Progress(0, 1);
    Flush();
  }
  Drop();
}

// What still waits in sd-bus's queue (the socket was full) would be thrown
// away with the connection, and a dock would keep a stale bar after MOLTA
// has gone: it is given a moment to go, no more, for a bus that does not
// read may hold MOLTA's exit no longer than that.
void Desktop::Flush() {
  const auto end = std::chrono::steady_clock::now() + kFlushFor;
  while (bus_) {
    for (int r; (r = sd_bus_process(bus_, nullptr)) != 0;)
      if (r < 0 || std::chrono::steady_clock::now() >= end) return;
    const int events = sd_bus_get_events(bus_);
    if (events < 0 || !(events & POLLOUT)) return;  // nothing left to write
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{sd_bus_get_fd(bus_), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
  }
}

sd_bus* Desktop::Bus() {
  if (bus_ || !link_) return bus_;
  bus_ = link_->Take();
  if (!bus_) return nullptr;
  // From here on the UI thread owns the connection; the event loop reads what
  // the bus sends (nothing MOLTA asks for) and writes what waits.
  const int fd = sd_bus_get_fd(bus_);
  readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  QObject::connect(readable_.get(), &QSocketNotifier::activated, [this] { Pump(); });
  QObject::connect(writable_.get(), &QSocketNotifier::activated, [this] { Pump(); });
  Pump();
  return bus_;
}

bool Desktop::Connected() {
  return Bus() != nullptr;
}

void Desktop::Pump() {
  if (!bus_) return;
  for (int r; (r = sd_bus_process(bus_, nullptr)) != 0;)
    if (r < 0) return Drop();
  if (sd_bus_is_open(bus_) <= 0) return Drop();
  const int events = sd_bus_get_events(bus_);
  if (events < 0) return Drop();
  writable_->setEnabled(events & POLLOUT);
}

void Desktop::Drop() {
  // The notifiers stay until the Desktop goes (this may run inside one's
  // signal), watching nothing.
  if (readable_) readable_->setEnabled(false);
  if (writable_) writable_->setEnabled(false);
  if (bus_) bus_ = sd_bus_close_unref(bus_);
  if (link_) {
    link_->Stop();
    link_.reset();
  }
}

void Desktop::SendProgress(double progress, bool visible) {
  sd_bus_emit_signal(bus_, "/com/canonical/unity/launcherentry/molta",
                     "com.canonical.Unity.LauncherEntry", "Update", "sa{sv}", kAppUri, 2,
                     "progress", "d", progress, "progress-visible", "b", int{visible});
  Pump();
}

void Desktop::Progress(int position, int maximum) {
  if (!Bus()) return;
  if (position <= 0 || maximum <= 0) {
    if (percent_ < 0) return;
    percent_ = -1;
    SendProgress(0.0, false);
    return;
  }
  const int percent = static_cast<int>(std::min<qint64>(qint64{position} * 100 / maximum, 100));
  if (percent == percent_) return;
  percent_ = percent;
  SendProgress(percent / 100.0, true);
}

void Desktop::Notify(const QString& summary, const QString& body, bool error) {
  if (!Bus()) return;
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus_, &call, "org.freedesktop.Notifications",
                                     "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify") < 0)
    return;
  const QByteArray s = summary.toUtf8(), b = body.toUtf8();
  // Sent as a call that wants no reply: nothing waits on the server.
  if (sd_bus_message_append(call, "susssasa{sv}i", "MOLTA", uint32_t{0}, kIconName, s.constData(),
                            b.constData(), 0, 2, "desktop-entry", "s", kDesktopEntry, "urgency",
                            "y", int{error ? 2 : 1}, int32_t{-1}) >= 0 &&
      sd_bus_message_set_expect_reply(call, 0) >= 0)
    sd_bus_send(bus_, call, nullptr);
  sd_bus_message_unref(call);
  Pump();
}

}  // namespace molta
