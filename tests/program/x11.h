// A private X server (Xvfb, on a display it picks itself) with a window
// manager (openbox) for tests of the real program, and the few X requests
// they make: find a window by its title, read its WM_CLASS, ask it to close
// with WM_DELETE_WINDOW as a title bar's close button does, open a window of
// the test's own, and read which window is active.
//
// Waits are on the server's own events: the root window reports every
// top-level window mapped or unmapped and every change of the window
// manager's properties (its client list, the active window), and each wait
// looks again when one comes, up to its bound. Programs are started with
// fork and exec; Xvfb and openbox go with the test, even one that aborts,
// and hold none of its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child.h"

namespace molta::test {

using Env = std::map<std::string, std::optional<std::string>>;

// Starts a program whose output goes nowhere and which ends with the test;
// `extraFd`, if not -1, is its descriptor 3. The pid, or -1.
inline pid_t StartQuiet(const std::vector<std::string>& argv, const Env& env = {},
                        int extraFd = -1) {
  ExecArgs exec(argv, env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (extraFd >= 0) ::dup2(extraFd, 3);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    exec.Run();
  }
  return pid;
}

inline void EndQuiet(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

class XServer {
 public:
  XServer() {
    char runtime[] = "/tmp/molta-xdg-runtime-XXXXXX";
    if (!::mkdtemp(runtime)) return;
    runtime_ = runtime;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // -displayfd: Xvfb takes the first display number free and writes it.
    xvfb_ = StartQuiet(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, fds[1]);
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = 0;
    for (ssize_t got; (got = ::read(fds[0], buf + n, sizeof buf - 1 - n)) > 0;) {
      n += got;
      if (std::memchr(buf, '\n', static_cast<size_t>(n))) break;
    }
    ::close(fds[0]);
    if (n <= 0) return;
    display = ":" + std::string(buf, std::strcspn(buf, "\n"));
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);

    wm_ = StartQuiet({"openbox", "--sm-disable"}, Environment());
    ready =
        WaitFor([this] { return Property(root_, "_NET_SUPPORTING_WM_CHECK").has_value(); }, 10000);
  }
  ~XServer() {
    for (const xcb_window_t w : own_) xcb_destroy_window(conn_, w);
    EndQuiet(wm_);
    if (conn_) xcb_disconnect(conn_);
    EndQuiet(xvfb_);
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // The environment of a program shown on this server: nothing of the
  // test's own platform, display or session bus (a test that wants MOLTA on
  // a bus names it), and a runtime folder of its own with no bus in it.
  Env Environment() const {
    return {{"QT_QPA_PLATFORM", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
            {"AT_SPI_BUS_ADDRESS", std::nullopt},
            {"DISPLAY", display},
            {"XDG_RUNTIME_DIR", runtime_}};
  }

  // Looks again at every event at the root until `done` holds or
  // `timeoutMs` passes; returns done().
  template <class Done>
  bool WaitFor(Done done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || xcb_connection_has_error(conn_)) return done();
      // Events that came while `done` asked the server are queued already:
      // something changed, so look again before waiting.
      bool changed = false;
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        std::free(e);
        changed = true;
      }
      if (changed) continue;
      // The root hears of its own children only: a window inside a window
      // manager's frame maps and takes its title without a word to it. So
      // the server's events wake this, and it looks again every 100 ms too.
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    return true;
  }

  // A viewable window whose title is `title`, or 0; waits up to `timeoutMs`.
  xcb_window_t WaitForWindow(const std::string& title, int timeoutMs = 30000) {
    xcb_window_t found = 0;
    WaitFor([&] { return (found = Find(root_, title)) != 0; }, timeoutMs);
    return found;
  }
  bool Gone(const std::string& title, int timeoutMs = 5000) {
    return WaitFor([&] { return Find(root_, title) == 0; }, timeoutMs);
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
  bool Keys(const std::string& keys) { return Xdotool({"key", "--clearmodifiers", keys}); }
  // Raises and activates `w` through the window manager, as a click would.
  bool Focus(xcb_window_t w) {
    return Xdotool({"windowactivate", "--sync", std::to_string(w)}) &&
           WaitFor([&] { return ActiveWindow() == w; }, 5000);
  }

  // The size of `w` in the screen's pixels; {0, 0} if it has none.
  std::pair<int, int> Size(xcb_window_t w) {
    auto* r = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
    const std::pair<int, int> size =
        r ? std::pair<int, int>{r->width, r->height} : std::pair<int, int>{0, 0};
    std::free(r);
    return size;
  }

  // The window the window manager says is active (_NET_ACTIVE_WINDOW).
  xcb_window_t ActiveWindow() {
    const std::string v = Text(root_, Atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    xcb_window_t w = 0;
    if (v.size() >= sizeof w) std::memcpy(&w, v.data(), sizeof w);
    return w;
  }

  // A plain window of the test's own, titled `title`, covering the middle
  // of the screen; 0 if it did not show.
  xcb_window_t OpenWindow(const std::string& title) {
    const xcb_window_t w = xcb_generate_id(conn_);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const uint32_t white = screen->white_pixel;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root_, 212, 184, 600, 400, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      &white);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(title.size()), title.data());
    // WM_NORMAL_HINTS with USPosition and USSize: the window manager puts it
    // where it asks, over the middle of the screen (where MOLTA's is).
    const uint32_t hints[18] = {1 | 2, 212, 184, 600, 400};
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(conn_, w);
    xcb_flush(conn_);
    own_.push_back(w);
    return WaitForWindow(title, 10000) ? w : 0;
  }

  std::string display;
  bool ready = false;

 private:
  bool Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Child xdotool(args, Environment());
    const std::optional<int> status = xdotool.Wait(5000);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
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

 public:
  // Every window with a title, for a failed test's report: its id, title
  // and whether it is viewable, inside its parents.
  std::string Windows(xcb_window_t w = 0, int depth = 0) {
    if (w == 0) w = root_;
    std::string out;
    if (const std::string t = Title(w); !t.empty())
      out += std::string(static_cast<size_t>(depth) * 2, ' ') + std::to_string(w) + " \"" + t +
             "\"" + (Viewable(w) ? " viewable" : " not viewable") + "\n";
    auto* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
    if (!r) return out;
    const xcb_window_t* children = xcb_query_tree_children(r);
    for (int i = 0; i < xcb_query_tree_children_length(r); ++i)
      out += Windows(children[i], depth + 1);
    std::free(r);
    return out;
  }

 private:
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

  std::string runtime_;
  pid_t xvfb_ = -1, wm_ = -1;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<xcb_window_t> own_;
};

}  // namespace molta::test
