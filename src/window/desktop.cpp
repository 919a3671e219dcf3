#include "desktop.h"

#include <QAtomicInt>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

namespace molta {
namespace {

constexpr const char* kAppUri = "application://io.github.molta.Molta.desktop";
constexpr const char* kIconName = "io.github.molta.Molta";
constexpr const char* kDesktopEntry = "io.github.molta.Molta";

// The session bus the desktop gave this process, or an empty text. Only the
// address is looked up here: libdbus's own lookup would start a bus
// ("autolaunch") where there is none.
QString SessionBusAddress() {
  const QString given = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  if (!given.isEmpty()) return given;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.isEmpty()) return {};
  const QString socket = QDir(runtime).filePath("bus");
  if (!QFileInfo(socket).exists()) return {};
  return "unix:path=" + socket;
}

}  // namespace

Desktop::Desktop() {
  const QString address = SessionBusAddress();
  if (address.isEmpty()) return;
  // A connection of our own per window: it goes with the window, and its
  // address is the one in force when the window is made.
  static QAtomicInt serial;
  connection_ = QString("molta-desktop-%1").arg(serial.fetchAndAddRelaxed(1));
  connected_ = QDBusConnection::connectToBus(address, connection_).isConnected();
  if (!connected_) QDBusConnection::disconnectFromBus(connection_);
}

Desktop::~Desktop() {
  if (!connected_) return;
  Progress(0, 1);
  QDBusConnection::disconnectFromBus(connection_);
}

void Desktop::SendProgress(double progress, bool visible) {
  QDBusMessage signal = QDBusMessage::createSignal("/com/canonical/unity/launcherentry/molta",
                                                   "com.canonical.Unity.LauncherEntry", "Update");
  signal << QString(kAppUri) << QVariantMap{{"progress", progress}, {"progress-visible", visible}};
  QDBusConnection(connection_).send(signal);
}

void Desktop::Progress(int position, int maximum) {
  if (!connected_) return;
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
  if (!connected_) return;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                     "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  const QVariantMap hints{{"desktop-entry", QString(kDesktopEntry)},
                          {"urgency", QVariant::fromValue(static_cast<uchar>(error ? 2 : 1))}};
  call << QString("MOLTA") << uint{0} << QString(kIconName) << summary << body << QStringList()
       << hints << int{-1};
  // Sent as a call that wants no reply: nothing waits on the server.
  QDBusConnection(connection_).send(call);
}

}  // namespace molta
