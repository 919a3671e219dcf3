// The real `molta` program, as installed: its command line, what it says
// when it cannot start, its titles under a real X server with a window
// manager, every way of closing it passing the exit guard, and a session
// bus that does not answer holding none of it. The tests that stream run
// the program in a mount namespace of its own whose /dev/ttyS0 (COM1) is a
// pseudo-terminal played by a loader here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "line_settings.h"
#include "molta_program.h"
#include "proc_look.h"
#include "session_bus.h"
#include "x11.h"

namespace molta::test {
namespace {

using Clock = std::chrono::steady_clock;

// The lines of a program's output (the newline that ends the last one
// starts no other).
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

// --help and --version answer without a display (the one named is refused
// to anyone who tries it, so opening it would end in status 1), and any
// other command line is refused in one line, with status 2.
TEST(ProgramCommandLine, HelpAndVersionNeedNoDisplayAndAnythingElseIsRefused) {
  RefusedDisplay nobodys;
  ASSERT_FALSE(nobodys.display.empty()) << "no display number could be held";
  const Env env = {{"DISPLAY", nobodys.display},
                   {"QT_QPA_PLATFORM", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  };
  const std::string version = "molta " MOLTA_VERSION " (MOLTA's release " MOLTA_VERSION
                              " for Linux; its window says \"v. 1.3bp\", the upgrade utility's "
                              "own version, which operators' instructions quote)\n";
  const Case cases[] = {
      {{"--help"}, 0, {"usage: molta", "settings", "man molta", "molta-batch"}},
      {{"-h"}, 0, {"usage: molta", "settings", "man molta", "molta-batch"}},
      {{"--version"}, 0, {version}},
      {{"-V"}, 0, {version}},
      {{"--verbose"}, 2, {"\"--verbose\"", "molta --help"}},
      {{"--version", "--help"}, 2, {"\"--help\"", "molta --help"}},
      {{"-platform", "offscreen"}, 2, {"\"-platform\"", "molta --help"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kMolta};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    Child molta(argv, env);
    const std::optional<int> status = molta.Wait(10000);
    ASSERT_TRUE(status.has_value()) << "still running: a window?";
    const std::string& out = molta.Output();
    ASSERT_TRUE(WIFEXITED(*status)) << out;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << out;
    for (const std::string& text : c.says) EXPECT_NE(out.find(text), std::string::npos) << out;
    if (c.args.size() == 1 && (c.args[0] == "--version" || c.args[0] == "-V")) {
      EXPECT_EQ(out, c.says[0]);
    }
    if (c.status == 2) {
      EXPECT_EQ(Lines(out).size(), 1u) << "one line: " << out;
    }
  }
}

// molta-demo, the README's first command's program: its help is asked for,
// so it is given on standard output with status 0; a word it does not know
// gets the same usage on standard error and status 2.
TEST(ProgramCommandLine, TheDemoGivesItsHelpWhenAskedAndRefusesTheRest) {
  for (const char* flag : {"--help", "-h", "--frobnicate"}) {
    SCOPED_TRACE(flag);
    const bool asked = std::string(flag) != "--frobnicate";
    Child demo({MOLTA_DEMO, flag}, {{"QT_QPA_PLATFORM", "offscreen"}});
    const std::optional<int> status = demo.Wait(10000);
    ASSERT_TRUE(status.has_value()) << "still running: a demo?";
    ASSERT_TRUE(WIFEXITED(*status)) << demo.Output();
    EXPECT_EQ(WEXITSTATUS(*status), asked ? 0 : 2) << demo.Output();
    EXPECT_NE(demo.Output().find("usage: molta-demo"), std::string::npos) << demo.Output();
    EXPECT_NE(demo.Output().find("--speed N"), std::string::npos) << demo.Output();
  }
}

// Every way Qt can fail to start ends in status 1, without abort or core:
// with no display named, one line of MOLTA's saying what to do; otherwise
// MOLTA's line naming the display and what to check, then Qt's own words
// (what failed).
TEST(ProgramStartFailure, SaysWhatFailedInQtsWordsAndEndsWithStatusOne) {
  RefusedDisplay nobodys;
  ASSERT_FALSE(nobodys.display.empty()) << "no display number could be held";
  // A platform plugin library that does not load: an empty file.
  char dir[] = "/tmp/molta-plugins-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path plugins = std::filesystem::path(dir) / "platforms";
  std::filesystem::create_directory(plugins);
  const std::string broken = (plugins / "libqmoltabroken.so").string();
  std::ofstream{broken};

  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> qtSays;  // empty: nothing of Qt's, one line
  };
  const Env none = {{"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"QT_QPA_PLATFORM", std::nullopt},
                    {"QT_QPA_PLATFORM_PLUGIN_PATH", std::nullopt},
                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  auto with = [&](Env more) {
    Env env = none;
    for (auto& [k, v] : more) env[k] = v;
    return env;
  };
  const Case cases[] = {
      {"no display named", none, {}},
      {"a display that cannot be opened",
       with({{"DISPLAY", nobodys.display}}),
       {nobodys.display, "no Qt platform plugin could be initialized"}},
      {"a platform plugin that is not there",
       with({{"DISPLAY", nobodys.display}, {"QT_QPA_PLATFORM", "moltanosuch"}}),
       {"\"moltanosuch\""}},
      {"a platform plugin library that does not load",
       with({{"DISPLAY", nobodys.display},
             {"QT_QPA_PLATFORM", "moltabroken"},
             {"QT_QPA_PLATFORM_PLUGIN_PATH", plugins.string()}}),
       {broken, "\"moltabroken\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child molta({kMolta}, c.env);
    const std::optional<int> status = molta.Wait(10000);
    ASSERT_TRUE(status.has_value());
    const std::string& out = molta.Output();
    ASSERT_TRUE(WIFEXITED(*status)) << "no abort, no core: " << out;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << out;
    const std::vector<std::string> lines = Lines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("molta: ", 0), 0u) << "MOLTA's line first: " << out;
    if (c.qtSays.empty()) {
      EXPECT_EQ(lines.size(), 1u) << "one line: " << out;
      EXPECT_NE(out.find("molta-batch"), std::string::npos) << "what to do: " << out;
      EXPECT_NE(out.find("ssh -X"), std::string::npos) << "what to do: " << out;
      continue;
    }
    EXPECT_GT(lines.size(), 1u) << "Qt's words after: " << out;
    EXPECT_NE(lines.front().find("Check that the display is running"), std::string::npos) << out;
    for (const std::string& text : c.qtSays) EXPECT_NE(out.find(text), std::string::npos) << out;
    EXPECT_EQ(lines.front().find("cannot be opened"), std::string::npos) << "no guess: " << out;
  }
  std::filesystem::remove_all(dir);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ready) << "Xvfb and openbox did not start"; }
  // Starts molta on the test's X server, on the session bus `bus` (none if
  // empty); with `com1`, in a mount namespace whose /dev/ttyS0 is it.
  // Returns how long the window took to show; fails the test if it did not
  // within `timeoutMs`.
  std::chrono::milliseconds Start(const std::string& com1 = {}, const std::string& bus = {},
                                  int timeoutMs = 30000) {
    Env env = x_.Environment();
    if (!bus.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    const auto started = Clock::now();
    molta_ = std::make_unique<Child>(MoltaCommand(com1), env);
    EXPECT_TRUE(molta_->Started());
    window_ = x_.WaitForWindow(kTitle, timeoutMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_NE(window_, 0u) << "no window titled " << kTitle << " in " << timeoutMs << " ms\n"
                           << molta_->Output() << "\nwhere it stands:\n"
                           << (window_ ? "" : WhereItStands(molta_->Pid()))
                           << "the X server's windows with a title:\n"
                           << (window_ ? "" : x_.Windows());
    return took;
  }
  bool Ended(int timeoutMs = 5000) { return EndedWithStatusZero(molta_->Wait(timeoutMs)); }
  bool StillRunning() { return !molta_->Wait(300).has_value(); }

  XServer x_;
  std::unique_ptr<Child> molta_;
  xcb_window_t window_ = 0;
};

// The window's title, its class (the application's name, "MOLTA", which the
// desktop entry's StartupWMClass names), and an idle program ending at once
// by the title bar's close and by Alt+F4.
TEST_F(Program, IdleProgramEndsByTheTitleBarCloseAndByAltF4) {
  for (const char* way : {"WM_DELETE_WINDOW", "Alt+F4"}) {
    SCOPED_TRACE(way);
    Start();
    ASSERT_NE(window_, 0u);
    EXPECT_EQ(x_.WmClass(window_), (std::vector<std::string>{"molta", "MOLTA"}));
    if (std::string(way) == "Alt+F4") {
      ASSERT_TRUE(x_.Focus(window_));
      ASSERT_TRUE(x_.Keys("alt+F4"));
    } else {
      x_.SendDeleteWindow(window_);
    }
    EXPECT_TRUE(Ended()) << molta_->Output();
  }
}

// During the stream both ways ask the question: No leaves the program
// running, Yes ends it at the next check point.
TEST_F(Program, DuringAStreamAltF4AndTheTitleBarCloseAsk) {
  if (const std::string why = Com1Refused(); !why.empty()) GTEST_SKIP() << why;
  SlowLoader loader;
  Start(loader.slavePath);
  ASSERT_NE(window_, 0u);
  ASSERT_TRUE(x_.Focus(window_));
  ASSERT_TRUE(x_.Keys("Return"));  // "Start!" on COM1
  ASSERT_TRUE(loader.WaitForStream(300, 10000));

  ASSERT_TRUE(x_.Keys("alt+F4"));
  ASSERT_NE(x_.WaitForWindow("Warning"), 0u) << "Alt+F4 asks";
  ASSERT_TRUE(x_.Keys("Escape"));
  ASSERT_TRUE(x_.Gone("Warning"));
  const size_t after = loader.Streamed();
  EXPECT_TRUE(StillRunning());
  EXPECT_TRUE(loader.WaitForStream(after + 300, 10000)) << "the stream goes on";

  x_.SendDeleteWindow(window_);
  ASSERT_NE(x_.WaitForWindow("Warning"), 0u) << "the title bar's close asks";
  ASSERT_TRUE(x_.Keys("Return"));  // Yes
  EXPECT_TRUE(Ended());
  EXPECT_LT(loader.Streamed(), 57600u) << "ended before the stream did";
}

// An error that escapes a handler (the line hung up mid-stream) is reported
// in a box captioned with the application's name.
TEST_F(Program, AnErrorIsReportedInABoxCaptionedMOLTA) {
  if (const std::string why = Com1Refused(); !why.empty()) GTEST_SKIP() << why;
  SlowLoader loader;
  Start(loader.slavePath);
  ASSERT_NE(window_, 0u);
  ASSERT_TRUE(x_.Focus(window_));
  ASSERT_TRUE(x_.Keys("Return"));
  ASSERT_TRUE(loader.WaitForStream(100, 10000));
  loader.HangUp();
  EXPECT_NE(x_.WaitForWindow("MOLTA"), 0u);
}

// A session bus that does not answer (a desktop whose dbus-daemon is
// stopped, or a socket that never replies) holds the window about as long
// as no bus at all does (MOLTA gives a bus 100 ms to answer before Qt
// starts); the window answers (its close ends the program). The times are
// printed beside those with no bus and with a bus that answers; 10 s is
// only the bound of the wait.
TEST_F(Program, TheWindowComesAsSoonWhenTheSessionBusDoesNotAnswer) {
  SessionBus stopped;
  ASSERT_FALSE(stopped.address.empty()) << "dbus-daemon did not start";
  stopped.Stop();
  SilentBus silent;
  ASSERT_FALSE(silent.address.empty());
  struct Case {
    const char* what;
    std::string address;
  };
  SessionBus answering;
  ASSERT_FALSE(answering.address.empty()) << "dbus-daemon did not start";
  const Case cases[] = {{"no session bus", {}},
                        {"a dbus-daemon that answers", answering.address},
                        {"a dbus-daemon stopped by SIGSTOP", stopped.address},
                        {"a socket that never answers", silent.address}};
  std::string times;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto took = Start({}, c.address, 10000);
    ASSERT_NE(window_, 0u);
    std::printf("window shown after %lld ms with %s\n", static_cast<long long>(took.count()),
                c.what);
    std::fflush(stdout);
    times += std::string(times.empty() ? "" : ", ") + c.what + " " + std::to_string(took.count()) +
             " ms";
    x_.SendDeleteWindow(window_);
    EXPECT_TRUE(Ended()) << molta_->Output();
    EXPECT_TRUE(x_.Gone(kTitle));
  }
  EXPECT_TRUE(silent.Knocked(0)) << "MOLTA did try the silent bus";
  std::printf("window shown after: %s\n", times.c_str());
}

// A stop signal while the program is still being loaded, before its
// libraries' initialisers: status 0 all the same.
TEST_F(Program, AStopSignalWhileItsLibrariesLoadEndsWithStatusZero) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    Env env = x_.Environment();
    env["LD_PRELOAD"] = RAISE_AT_LOAD;
    env["MOLTA_TEST_RAISE_AT_LOAD"] = std::to_string(signal);
    // AddressSanitizer wants its runtime first in the list; it is not here.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    molta_ = std::make_unique<Child>(MoltaCommand(), env);
    const std::optional<int> status = molta_->Wait(10000);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
    EXPECT_TRUE(EndedWithStatusZero(status)) << molta_->Output();
  }
}

// SIGTERM, SIGINT and SIGHUP end the program with status 0 at any moment
// while the bus hangs: as soon as it reaches for the bus (before Qt is up),
// and with its window shown.
TEST_F(Program, AStopSignalWhileTheBusHangsEndsWithStatusZero) {
  struct Case {
    const char* moment;
    int signal;
  };
  const Case cases[] = {{"reaching for the bus", SIGTERM},
                        {"reaching for the bus", SIGINT},
                        {"window shown", SIGTERM},
                        {"window shown", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.moment) + ", signal " + std::to_string(c.signal));
    SilentBus silent;
    ASSERT_FALSE(silent.address.empty());
    Env env = x_.Environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = silent.address;
    molta_ = std::make_unique<Child>(MoltaCommand(), env);
    // MOLTA reaches for the bus right after taking the stop signals.
    ASSERT_TRUE(silent.Knocked(10000)) << molta_->Output();
    if (std::string(c.moment) == "window shown") {
      window_ = x_.WaitForWindow(kTitle, 10000);
      ASSERT_NE(window_, 0u) << molta_->Output();
    }
    molta_->Kill(c.signal);
    const std::optional<int> status = molta_->Wait(10000);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status)) << "killed by signal " << WTERMSIG(*status);
    EXPECT_TRUE(EndedWithStatusZero(status)) << molta_->Output();
    ASSERT_TRUE(x_.Gone(kTitle));
  }
}

// With the bus hung, "Start!" streams as ever, and SIGTERM mid-stream ends
// the program with status 0, the port closed: neither its exclusive mode nor
// its lock outlives the program.
TEST_F(Program, WhileTheBusHangsStartStreamsAndSigtermLeavesThePortFree) {
  if (const std::string why = Com1Refused(); !why.empty()) GTEST_SKIP() << why;
  SilentBus silent;
  ASSERT_FALSE(silent.address.empty());
  SlowLoader loader;
  Start(loader.slavePath, silent.address, 10000);
  ASSERT_NE(window_, 0u);
  ASSERT_TRUE(x_.Focus(window_));
  ASSERT_TRUE(x_.Keys("Return"));  // "Start!" on COM1
  ASSERT_TRUE(loader.WaitForStream(300, 10000)) << "the stream goes";
  molta_->Kill(SIGTERM);
  EXPECT_TRUE(Ended(10000)) << molta_->Output();

  EXPECT_EQ(WhatHoldsThePort(loader.slavePath), "");
}

}  // namespace
}  // namespace molta::test
