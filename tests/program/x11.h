// A private X server (Xvfb) with a window manager (openbox) for tests of the
// real program, and the few X requests they make: find a window by its
// title, read its WM_CLASS, and ask it to close with WM_DELETE_WINDOW, as a
// title bar's close button does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace molta::test {

class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    xvfb_ = fork();
    if (xvfb_ == 0) {
      // Goes with the test, even one that aborts, and holds none of its
      // output open (the test runner waits for that to close).
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 3);  // -displayfd writes the display number there
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[16] = {};
    ssize_t n = 0;
    for (ssize_t got; (got = read(fds[0], buf + n, sizeof buf - 1 - n)) > 0;) {
      n += got;
      if (std::memchr(buf, '\n', static_cast<size_t>(n))) break;
    }
    close(fds[0]);
    if (n <= 0) return;
    display = ":" + std::string(buf, std::strcspn(buf, "\n"));
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;

    wm_.setProgram("openbox");
    wm_.setArguments({"--sm-disable"});
    wm_.setProcessEnvironment(Environment());
    wm_.setStandardOutputFile(QProcess::nullDevice());
    wm_.setStandardErrorFile(QProcess::nullDevice());
    wm_.start();
    if (!wm_.waitForStarted(5000)) return;
    QElapsedTimer t;
    t.start();
    while (!Property(root_, "_NET_SUPPORTING_WM_CHECK") && t.elapsed() < 10000) QThread::msleep(20);
    ready = Property(root_, "_NET_SUPPORTING_WM_CHECK").has_value();
  }
  ~XServer() {
    if (wm_.state() != QProcess::NotRunning) {
      wm_.terminate();
      wm_.waitForFinished(3000);
    }
    if (conn_) xcb_disconnect(conn_);
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The environment of a program shown on this server: nothing of the test's
  // own platform, display or session bus.
  QProcessEnvironment Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* var : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
      env.remove(var);
    env.insert("DISPLAY", QString::fromStdString(display));
    return env;
  }

  // A viewable window whose title is `title`, or 0; waits up to `timeoutMs`.
  xcb_window_t WaitForWindow(const std::string& title, int timeoutMs = 30000) {
    QElapsedTimer t;
    t.start();
    do {
      if (const xcb_window_t w = Find(root_, title)) return w;
      QThread::msleep(20);
    } while (t.elapsed() < timeoutMs);
    return 0;
  }
  bool Gone(const std::string& title, int timeoutMs = 5000) {
    QElapsedTimer t;
    t.start();
    while (Find(root_, title))
      if (t.elapsed() > timeoutMs)
        return false;
      else
        QThread::msleep(20);
    return true;
  }

  // WM_CLASS: instance and class name.
  std::vector<std::string> WmClass(xcb_window_t w) {
    std::vector<std::string> parts;
    const auto value = Text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    for (size_t at = 0; at < value.size();) {
      const size_t end = value.find('\0', at);
      parts.push_back(value.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return parts;
  }

  // What a title bar's close button makes the window manager send.
  void SendDeleteWindow(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = Atom("WM_PROTOCOLS");
    ev.data.data32[0] = Atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
  }

  // Keys pressed as on the keyboard (XTEST), to the focused window: the
  // window manager sees them first.
  bool Keys(const QString& keys) {
    QProcess xdotool;
    xdotool.setProcessEnvironment(Environment());
    xdotool.start("xdotool", {"key", "--clearmodifiers", keys});
    return xdotool.waitForFinished(5000) && xdotool.exitCode() == 0;
  }
  bool Focus(xcb_window_t w) {
    QProcess xdotool;
    xdotool.setProcessEnvironment(Environment());
    xdotool.start("xdotool", {"windowactivate", "--sync", QString::number(w)});
    return xdotool.waitForFinished(5000) && xdotool.exitCode() == 0;
  }

  std::string display;
  bool ready = false;

 private:
  xcb_atom_t Atom(const char* name) {
    auto* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }
  std::optional<std::string> Property(xcb_window_t w, const char* name) {
    const auto v = Text(w, Atom(name), XCB_GET_PROPERTY_TYPE_ANY);
    if (v.empty()) return std::nullopt;
    return v;
  }
  std::string Text(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, property, type, 0, 1024),
                                     nullptr);
    std::string s;
    // The value's length is in bytes already (value_len items of format bits).
    if (r && r->type != XCB_ATOM_NONE)
      s.assign(static_cast<const char*>(xcb_get_property_value(r)),
               static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return s;
  }
  std::string Title(xcb_window_t w) {
    std::string t = Text(w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"));
    return t.empty() ? Text(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY) : t;
  }
  bool Viewable(xcb_window_t w) {
    auto* r = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
    const bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(r);
    return v;
  }
  xcb_window_t Find(xcb_window_t w, const std::string& title) {
    if (w != root_ && Viewable(w) && Title(w) == title) return w;
    auto* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
    if (!r) return 0;
    xcb_window_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(r);
    for (int i = 0; i < xcb_query_tree_children_length(r) && !found; ++i)
      found = Find(children[i], title);
    std::free(r);
    return found;
  }

  pid_t xvfb_ = -1;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  QProcess wm_;
};

}  // namespace molta::test
