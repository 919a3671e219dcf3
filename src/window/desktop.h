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
// "MOLTA" with the icon io.github.molta.Molta, sent as calls that want no
// reply.
//
// The bus is reached on a thread of its own, with sd-bus (libsystemd): making
// a Desktop starts the connection and returns at once. The connection is
// handed over to the UI thread once the bus has answered (authentication and
// Hello done); until then, and for the whole run if the bus never answers
// (sd-bus gives up after 90 s, its own time for authentication), progress
// and notifications are dropped. On the UI thread the connection is only ever
// written to without blocking: what the socket does not take at once waits
// in sd-bus's queue and goes when the event loop sees the socket writable.
// Nothing on the UI thread waits on the bus, however slow, stopped or wedged
// it is, but for a quarter of a second at most when the Desktop goes, for
// what is still queued (the dock's "no progress" last of all) to reach it. The bus is the one the
// desktop names (DBUS_SESSION_BUS_ADDRESS, else the user's $XDG_RUNTIME_DIR/bus), looked up when
// the Desktop is made; none is ever started. With no bus, or one that refuses, every call does
// nothing, silently. UI thread only.
//
// The program reaches the bus before Qt starts (ReachSessionBusFirst), both
// to give its window's Desktop a head start and to keep a bus that does not
// answer away from Qt's own users of it: Qt's accessibility bridge asks the
// session bus for the accessibility bus while the first widget is made, and a
// desktop-portal platform theme asks it while the application object is
// made, both on the UI thread and with no time limit on connecting.
#pragma once

#include <QString>
#include <chrono>
#include <memory>

class QSocketNotifier;
struct sd_bus;

namespace molta {

class Desktop {
 public:
  // Starts reaching the session bus named now; takes over the connection
  // ReachSessionBusFirst started instead, when it is for the same bus.
  Desktop();
  ~Desktop();  // takes the progress off the dock entry; stops reaching the bus
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Whether the bus has answered, so that progress and notifications go out.
  // Never waits.
  bool Connected();

  // The dock entry's progress: position of maximum; 0 (or less) takes it away.
  void Progress(int position, int maximum);

  // A desktop notification; `error` makes it urgent.
  void Notify(const QString& summary, const QString& body, bool error);

  class Link;  // the thread that reaches the bus (desktop.cpp)

 private:
  sd_bus* Bus();  // the connection once the bus has answered, else nullptr
  void SendProgress(double progress, bool visible);
  void Pump();  // reads and writes what the socket allows; drops a bus that went
  void Drop();
  void Flush();  // lets what waits reach the bus, for a moment at most

  std::shared_ptr<Link> link_;
  sd_bus* bus_ = nullptr;
  std::unique_ptr<QSocketNotifier> readable_, writable_;
  int percent_ = -1;  // the per-cent shown on the dock entry; -1: none
};

// For the program's start, once, before the application object is made:
// starts reaching the session bus for the window's Desktop and waits up to
// `grace` for it to answer. When none is named, or it has not answered in
// that time, Qt's own users of the session bus get no bus for the whole run
// (MOLTA's window then has no accessibility bridge), rather than a bus that
// would hold the window until it answers. Returns whether the bus answered.
bool ReachSessionBusFirst(std::chrono::milliseconds grace);

}  // namespace molta
