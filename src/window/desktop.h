// What MOLTA shows outside its window, over the desktop's session bus: the
// upgrade's progress on its task-bar or dock entry, and a notification when
// an upgrade ends or an error is reported while the operator looks elsewhere.
//
// How it works. The progress is the com.canonical.Unity.LauncherEntry
// "Update" signal for application://io.github.molta.Molta.desktop, which
// KDE Plasma, the GNOME docks and others read; it is sent only when the
// whole per-cent changes (about a hundred signals a stream, not one per
// acknowledgement), and once with progress-visible false when it goes back
// to none. Notifications are org.freedesktop.Notifications Notify calls from
// "MOLTA" with the icon io.github.molta.Molta.
//
// Everything is sent without waiting for an answer: a dock or a notification
// server that is slow, missing or wedged never holds the UI thread. The bus
// is the one the desktop names (DBUS_SESSION_BUS_ADDRESS, else the user's
// $XDG_RUNTIME_DIR/bus), connected to once, when the object is made; none is
// ever started. With no bus, or one that does not answer the connection,
// every call does nothing, silently. UI thread only.
#pragma once

#include <QString>

namespace molta {

class Desktop {
 public:
  Desktop();
  ~Desktop();  // takes the progress off the dock entry
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Whether a session bus was reached.
  bool Connected() const { return connected_; }

  // The dock entry's progress: position of maximum; 0 (or less) takes it away.
  void Progress(int position, int maximum);

  // A desktop notification; `error` makes it urgent.
  void Notify(const QString& summary, const QString& body, bool error);

 private:
  void SendProgress(double progress, bool visible);

  QString connection_;
  bool connected_ = false;
  int percent_ = -1;  // the per-cent shown on the dock entry; -1: none
};

}  // namespace molta
