// Outside the window: the dock entry's progress and the desktop
// notifications, seen by a listener on a session bus of the test's own
// (dbus-daemon, started here and ended with the test); MOLTA without any
// bus, and with one that never answers.
#include "desktop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>
#include <QWindow>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "rig.h"
#include "session_bus.h"

namespace molta::test {
namespace {

// Sets an environment variable (or unsets it, for nullopt) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = QByteArray(old);
    if (value)
      setenv(name, value->constData(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->constData(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<QByteArray> old_;
};

struct Update {
  QString app;
  double progress;
  bool visible;
};
struct Notification {
  QString app, icon, summary, body;
  QVariantMap hints;
};

// Plays the dock and the notification server: records every Update signal
// and every Notify call, and counts the clients that join the bus after it.
class Listener : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit Listener(const std::string& address)
      : bus_(
            QDBusConnection::connectToBus(QString::fromStdString(address), "molta-test-listener")) {
    ok =
        bus_.isConnected() && bus_.registerService("org.freedesktop.Notifications") &&
        bus_.registerObject("/org/freedesktop/Notifications", this,
                            QDBusConnection::ExportAllSlots) &&
        bus_.connect({}, {}, "com.canonical.Unity.LauncherEntry", "Update", this,
                     SLOT(OnUpdate(QString, QVariantMap))) &&
        bus_.connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameOwnerChanged", this, SLOT(OnNameOwnerChanged(QString, QString, QString)));
  }
  ~Listener() override { QDBusConnection::disconnectFromBus("molta-test-listener"); }

  // The window's Desktop has reached the bus: a client joined after the
  // listener (the Desktop takes the connection over as soon as it is there).
  bool WaitForMolta() {
    return SpinUntil([this] { return !clients_.empty(); }, 10000);
  }

  // Everything the clients sent before now has reached the listener: the
  // bus keeps each sender's messages in order, so a client's answer to a
  // ping comes after them, and Qt hands all of them over in that order.
  bool CaughtUp() {
    const auto answered = std::make_shared<int>(0);
    for (const QString& client : clients_) {
      auto* watcher =
          new QDBusPendingCallWatcher(bus_.asyncCall(QDBusMessage::createMethodCall(
                                          client, "/", "org.freedesktop.DBus.Peer", "Ping")),
                                      this);
      connect(watcher, &QDBusPendingCallWatcher::finished, [answered, watcher] {
        ++*answered;
        watcher->deleteLater();
      });
    }
    return SpinUntil([&] { return *answered == static_cast<int>(clients_.size()); }, 5000);
  }

  bool ok = false;
  std::vector<Update> updates;
  std::vector<Notification> notifications;

 public slots:
  uint Notify(const QString& app, uint, const QString& icon, const QString& summary,
              const QString& body, const QStringList&, const QVariantMap& hints, int) {
    notifications.push_back({app, icon, summary, body, hints});
    return static_cast<uint>(notifications.size());
  }
  void OnUpdate(const QString& app, const QVariantMap& properties) {
    updates.push_back({app, properties.value("progress").toDouble(),
                       properties.value("progress-visible").toBool()});
  }
  void OnNameOwnerChanged(const QString& name, const QString& before, const QString& after) {
    if (name.startsWith(':') && before.isEmpty() && !after.isEmpty() && name != bus_.baseService())
      clients_.push_back(name);
  }

 private:
  QDBusConnection bus_;
  std::vector<QString> clients_;  // that joined the bus after the listener
};

// What reaches the message handler while a scope runs.
class Messages {
 public:
  Messages() {
    seen_ = &lines;
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (!m.contains("propagateSizeHints")) seen_->push_back(m);  // offscreen's own chatter
    });
  }
  ~Messages() {
    qInstallMessageHandler(previous_);
    seen_ = nullptr;
  }
  std::vector<QString> lines;

 private:
  static inline std::vector<QString>* seen_ = nullptr;
  QtMessageHandler previous_;
};

// The platform activates a window shown a moment ago: let that come (it
// may not, on a display without a window manager), then take it away as
// another program's window does when the operator clicks it: `elsewhere`,
// a window that is none of MOLTA's widgets, becomes the active one.
void MakeInactive(QWidget* window, QWindow* elsewhere) {
  (void)QTest::qWaitForWindowActive(window, 2000);
  elsewhere->show();
  elsewhere->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(elsewhere));
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
}

// The progress rises on the dock entry while streaming, in whole per-cents,
// goes back to none at an error restart and at the end; "Upgrade OK" and an
// error report are notified while the operator looks elsewhere.
TEST(Desktop, ProgressOnTheDockAndANotificationWhileTheWindowIsInactive) {
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  Listener listener(bus.address);
  ASSERT_TRUE(listener.ok);
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address));
  kolmex::Options device = Device::Quick();
  device.corruptLetter = 20000;  // one error restart in the first stream
  EndToEnd e(device);
  ASSERT_TRUE(listener.WaitForMolta());
  QWindow elsewhere;
  ASSERT_NO_FATAL_FAILURE(MakeInactive(e.window.get(), &elsewhere));
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 120000));
  ASSERT_TRUE(SpinUntil([&] { return !listener.notifications.empty(); }, 5000));
  ASSERT_TRUE(SpinUntil(
      [&] { return !listener.updates.empty() && !listener.updates.back().visible; }, 5000));
  ASSERT_TRUE(listener.CaughtUp());

  // Two runs of rising per-cents, each ended by "none".
  std::vector<std::vector<double>> runs(1);
  for (const Update& u : listener.updates) {
    EXPECT_EQ(u.app, "application://io.github.molta.Molta.desktop");
    if (u.visible) {
      runs.back().push_back(u.progress);
    } else {
      EXPECT_FALSE(runs.back().empty()) << "none is sent only after some progress";
      runs.emplace_back();
    }
  }
  ASSERT_EQ(runs.size(), 3u) << "a restart and the end";
  EXPECT_TRUE(runs.back().empty());
  for (size_t r = 0; r < 2; ++r) {
    const auto& run = runs[r];
    EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));
    EXPECT_EQ(std::adjacent_find(run.begin(), run.end()), run.end()) << "each per-cent once";
    EXPECT_LE(run.size(), 101u);
  }
  EXPECT_GE(runs[0].size(), 30u) << "the first stream went a third of the way";
  EXPECT_LT(runs[0].back(), 0.99);
  EXPECT_EQ(runs[1].back(), 1.0);

  ASSERT_EQ(listener.notifications.size(), 1u);
  const Notification& n = listener.notifications[0];
  EXPECT_EQ(n.app, "MOLTA");
  EXPECT_EQ(n.icon, "io.github.molta.Molta");
  EXPECT_EQ(n.summary, "Upgrade OK");
  EXPECT_EQ(n.hints.value("desktop-entry").toString(), "io.github.molta.Molta");

  // An error report, too, while no window of MOLTA is active.
  OnNextMessageBox([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
  e.window->Dispatch([] { throw SerialError("write /dev/ttyS0: Input/output error"); });
  ASSERT_TRUE(SpinUntil([&] { return listener.notifications.size() == 2; }, 5000));
  EXPECT_EQ(listener.notifications[1].body, "write /dev/ttyS0: Input/output error");
  EXPECT_EQ(listener.notifications[1].hints.value("urgency").toInt(), 2);
  ASSERT_TRUE(SpinUntil([] { return !QApplication::activeModalWidget(); }, 5000));
}

// The operator is looking at the window: nothing to notify; the dock still
// shows the progress.
TEST(Desktop, NoNotificationWhileTheWindowIsActive) {
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty());
  Listener listener(bus.address);
  ASSERT_TRUE(listener.ok);
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address));
  EndToEnd e;
  ASSERT_TRUE(listener.WaitForMolta());
  e.window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(e.window.get()));
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 60000));
  ASSERT_TRUE(SpinUntil(
      [&] { return !listener.updates.empty() && !listener.updates.back().visible; }, 5000));
  OnNextMessageBox([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
  e.window->Dispatch([] { throw SerialError("write /dev/ttyS0: Input/output error"); });
  ASSERT_TRUE(SpinUntil([] { return !QApplication::activeModalWidget(); }, 5000));
  ASSERT_TRUE(listener.CaughtUp());
  EXPECT_TRUE(listener.notifications.empty());
  EXPECT_GE(listener.updates.size(), 50u);
}

// No bus at all, or one named that is not there: the upgrade runs as ever,
// nothing reaches any bus, and nothing is printed. A bus named is the one
// used: the user's own bus ($XDG_RUNTIME_DIR/bus, here the listener's) is
// no fallback for it.
TEST(Desktop, WithoutABusMoltaWorksSilently) {
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty());
  Listener listener(bus.address);
  ASSERT_TRUE(listener.ok);
  const std::string busPath = bus.address.substr(0, bus.address.find(','));
  ASSERT_TRUE(busPath.starts_with("unix:path=")) << bus.address;
  struct Case {
    std::optional<QByteArray> address;
    bool usersBus;  // $XDG_RUNTIME_DIR/bus leads to the listener's bus
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"unix:path=/nonexistent/bus", true}}) {
    SCOPED_TRACE(c.address ? c.address->constData() : "unset");
    QTemporaryDir runtime;
    if (c.usersBus) {
      std::filesystem::create_symlink(busPath.substr(10), runtime.filePath("bus").toStdString());
    }
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    Messages messages;
    {
      Desktop alone;
      EXPECT_FALSE(alone.Connected());
    }
    {
      EndToEnd e;
      QWindow elsewhere;
      ASSERT_NO_FATAL_FAILURE(MakeInactive(e.window.get(), &elsewhere));
      e.Start();
      ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 60000));
      EXPECT_TRUE(e.ImageIntact());
    }  // the window's Desktop has stopped its thread: all it had to say is said
    ASSERT_TRUE(listener.CaughtUp());
    EXPECT_TRUE(listener.updates.empty());
    EXPECT_TRUE(listener.notifications.empty());
    EXPECT_EQ(messages.lines, std::vector<QString>{});
  }
}

// A bus that takes the connection and never answers (a wedged desktop):
// the Desktop is made and goes at once, what it is given meanwhile is
// dropped, and the upgrade runs to "Upgrade OK" as ever.
TEST(Desktop, ABusThatNeverAnswersHoldsNothing) {
  SilentBus bus;
  ASSERT_FALSE(bus.address.empty());
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address));
  Messages messages;
  {
    Desktop alone;
    ASSERT_TRUE(bus.Knocked(10000)) << "the Desktop's thread connects";
    alone.Progress(50, 100);
    alone.Notify("Upgrade OK", "The KOLMEX has its new firmware.", false);
    EXPECT_FALSE(alone.Connected());
  }
  EndToEnd e;
  QWindow elsewhere;
  ASSERT_NO_FATAL_FAILURE(MakeInactive(e.window.get(), &elsewhere));
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 60000));
  EXPECT_TRUE(e.ImageIntact());
  EXPECT_EQ(messages.lines, std::vector<QString>{});
}

// The sockets the process holds, by descriptor.
std::set<int> Sockets() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    const int fd = std::atoi(e.path().filename().c_str());
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) fds.insert(fd);
  }
  return fds;
}

// MOLTA ends while the bus is behind: what the socket could not take at once
// still reaches the bus as the Desktop goes, the dock's "no progress" last
// of all, so no dock keeps a stale bar. The event loop never runs
// meanwhile, as at an exit. (sd-bus asks for an 8 MB socket buffer; the
// Desktop's is made small here, so that a few hundred updates overflow it
// and the bus catches up at once.)
TEST(Desktop, WhatWaitsForTheBusStillGoesWhenMoltaEnds) {
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  Listener listener(bus.address);
  ASSERT_TRUE(listener.ok);
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus.address));
  constexpr int kUpdates = 500;
  {
    const std::set<int> before = Sockets();
    Desktop desktop;
    ASSERT_TRUE(SpinUntil([&] { return desktop.Connected(); }, 10000));
    ASSERT_TRUE(listener.WaitForMolta());
    std::vector<int> mine;
    for (const int fd : Sockets())
      if (!before.count(fd)) mine.push_back(fd);
    ASSERT_EQ(mine.size(), 1u) << "the Desktop's connection among the process's sockets";
    const int small = 4096;
    ASSERT_EQ(setsockopt(mine[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    bus.Stop();
    for (int i = 0; i < kUpdates; ++i) desktop.Progress(1 + i % 2, 100);
    bus.Continue();
  }
  EXPECT_TRUE(SpinUntil([&] { return listener.updates.size() == kUpdates + 1u; }, 10000))
      << listener.updates.size() << " of " << kUpdates + 1 << " updates reached the dock";
  ASSERT_FALSE(listener.updates.empty());
  EXPECT_FALSE(listener.updates.back().visible) << "the dock keeps a bar";
}

}  // namespace
}  // namespace molta::test

#include "desktop_test.moc"
