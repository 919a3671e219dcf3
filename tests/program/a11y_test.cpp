// MOLTA's window as a screen reader hears it: the real accessibility bus
// (at-spi2-core's bus launcher, with its registry) on a session bus and an X
// server of the test's own, molta-demo's window (the emulated KOLMEX, no
// pace of the line's: one upgrade takes seconds) and a client that reads it
// as Orca does (pyatspi, a11y_client.py) and drives it by keyboard alone.
// Skipped, with the reason, where any of them cannot start. And the window
// on a real display with larger fonts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "child.h"
#include "session_bus.h"
#include "x11.h"

namespace molta::test {
namespace {

constexpr char kTitle[] = "MOLTA - v. 1.3bp";
constexpr char kPython[] = "/usr/bin/python3";

bool EndedWithStatusZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}
constexpr char kBusLauncher[] = "/usr/libexec/at-spi-bus-launcher";

// Why this machine cannot run the client, or "".
std::string ClientRefused() {
  if (::access(kPython, X_OK) != 0) return std::string("no ") + kPython;
  if (::access(kBusLauncher, X_OK) != 0)
    return std::string("no ") + kBusLauncher + " (Debian's at-spi2-core)";
  Child probe({kPython, "-c", "import gi; gi.require_version('Atspi', '2.0'); import pyatspi"},
              {{"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  const std::optional<int> status = probe.Wait(20000);
  if (!EndedWithStatusZero(status))
    return "pyatspi (Debian's python3-pyatspi) does not load: " + probe.Output();
  return {};
}

// The status line read during the hunt and the stream, every text change
// and the announcements of the error line and "Upgrade OK" heard, a focused
// control at every step of an upgrade started and followed by keys alone,
// and every question answered within half a second, the engine's pause at
// the end of the stream included.
TEST(ScreenReader, FollowsAWholeUpgradeByKeyboardAndIsAnsweredThroughTheEndPause) {
  if (const std::string why = ClientRefused(); !why.empty()) GTEST_SKIP() << why;
  XServer x;
  if (!x.ready) GTEST_SKIP() << "Xvfb with openbox did not start";
  SessionBus session;
  if (session.address.empty()) GTEST_SKIP() << "dbus-daemon did not start a session bus";
  Env env = x.Environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = session.address;

  // The accessibility bus, switched on as a desktop's accessibility setting
  // does; the registry comes with it.
  const pid_t launcher = StartQuiet({kBusLauncher, "--launch-immediately", "--a11y=1"}, env);
  struct End {
    pid_t pid;
    ~End() { EndQuiet(pid); }
  } endLauncher{launcher};
  Child up({"gdbus", "wait", "--session", "--timeout", "20", "org.a11y.Bus"}, env);
  if (!EndedWithStatusZero(up.Wait(30000)))
    GTEST_SKIP() << "the accessibility bus did not come up: " << up.Output();

  // The first attempt's letter 300 arrives corrupt: an error line, then a
  // whole image.
  env["MOLTA_DEMO_VERBOSE"] = "1";
  Child demo({MOLTA_DEMO, "--corrupt", "300"}, env);
  const xcb_window_t w = x.WaitForWindow(kTitle);
  ASSERT_NE(w, 0u) << demo.Output();
  ASSERT_TRUE(x.Focus(w)) << "the window manager did not activate MOLTA's window";

  Child client({kPython, A11Y_CLIENT, std::to_string(demo.Pid())}, env);
  const std::optional<int> status = client.Wait(150000);
  const std::string said = client.Output();
  std::printf("%s", said.c_str());
  ASSERT_TRUE(status.has_value()) << "the client did not end within 150 s";
  ASSERT_TRUE(WIFEXITED(*status)) << said;
  if (WEXITSTATUS(*status) == 77) GTEST_SKIP() << said;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << said << "\n--- molta-demo:\n" << demo.Output();
  // The device took the whole image: "Upgrade OK" counted every record.
  EXPECT_NE(demo.Output().find("end record: image of"), std::string::npos) << demo.Output();
  demo.Kill(SIGTERM);
  EXPECT_TRUE(demo.Wait(10000).has_value());
}

// Larger fonts without the desktop's scaling grow the whole window by the
// fonts' dots per inch over 96, as scaling grows it by its factor; at 96 it
// keeps its own 246 by 183. (docs/molta-large-font.png shows it.)
TEST(LargerFonts, GrowTheWholeWindowByOneFactorOnARealDisplay) {
  XServer x;
  if (!x.ready) GTEST_SKIP() << "Xvfb with openbox did not start";
  const struct {
    Env settings;
    std::pair<int, int> size;
  } cases[] = {
      {{}, {246, 183}},
      // Fonts at 144 dots per inch, Qt's own scaling off: the window grows.
      {{{"QT_FONT_DPI", "144"}, {"QT_ENABLE_HIGHDPI_SCALING", "0"}}, {369, 275}},
      // Qt scales by itself, and the window only through it.
      {{{"QT_SCALE_FACTOR", "2"}}, {492, 366}},
  };
  for (const auto& c : cases) {
    std::string named;
    Env env = x.Environment();
    for (const auto& [variable, value] : c.settings) {
      env[variable] = value;
      named += variable + "=" + value.value_or("") + " ";
    }
    SCOPED_TRACE(named);
    Child demo({MOLTA_DEMO}, env);
    const xcb_window_t w = x.WaitForWindow(kTitle);
    ASSERT_NE(w, 0u) << demo.Output();
    EXPECT_EQ(x.Size(w), c.size);
    demo.Kill(SIGTERM);
    EXPECT_TRUE(demo.Wait(10000).has_value());
    EXPECT_TRUE(x.Gone(kTitle));
  }
}

}  // namespace
}  // namespace molta::test
