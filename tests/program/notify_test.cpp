// A whole upgrade by the real program at the line's own pace (about four
// minutes), on a desktop of the test's own: Xvfb with openbox, a session bus
// (dbus-daemon) that dbus-monitor watches, and the emulated KOLMEX on the
// program's COM1 (a mount namespace whose /dev/ttyS0 is the emulator's
// pseudo-terminal). The operator has another window in front meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "molta_program.h"
#include "session_bus.h"
#include "x11.h"

namespace molta::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The last progress dbus-monitor saw on the dock entry, as a per-cent text.
std::string LastProgress(const std::string& seen) {
  const size_t at = seen.rfind("variant             double ");
  if (at == std::string::npos) return "no progress yet";
  const double p = std::atof(seen.c_str() + at + std::strlen("variant             double "));
  return std::to_string(static_cast<int>(p * 100 + 0.5)) + "%";
}

// How a program ended, if it did, for a failure's message.
std::string Ending(const std::string& who, const std::optional<int>& status) {
  if (!status) return who + " still runs";
  if (WIFSIGNALED(*status))
    return who + " was ended by signal " + std::to_string(WTERMSIG(*status));
  return who + " exited with status " + std::to_string(WEXITSTATUS(*status));
}

// What follows the last `member` line, up to the next message.
std::string LastMessage(const std::string& seen, const std::string& member) {
  const size_t at = seen.rfind("member=" + member);
  if (at == std::string::npos) return {};
  const size_t next = seen.find("\nsignal ", at);
  const size_t call = seen.find("\nmethod call ", at);
  return seen.substr(at, std::min(next, call) - at);
}

TEST(ProgramOnTheDesktop, UpgradeOkBehindAnotherWindowSendsOneNotification) {
  if (const std::string why = Com1Refused(); !why.empty()) GTEST_SKIP() << why;
  XServer x;
  ASSERT_TRUE(x.ready) << "Xvfb and openbox did not start";
  SessionBus bus;
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  Child monitor({"dbus-monitor", "--address", bus.address}, x.Environment());
  // A monitor's own name is taken and let go as it becomes one.
  ASSERT_TRUE(WaitForOutput(monitor, "member=NameLost", 10000)) << monitor.Output();

  Child device({KOLMEX_EMULATOR, "--speed", "2400", "--verbose"});
  ASSERT_TRUE(WaitForOutput(device, "\n", 10000)) << device.Output();
  const std::string slave = device.Output().substr(0, device.Output().find('\n'));

  Env env = x.Environment();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
  Child molta(MoltaCommand(slave), env);
  const xcb_window_t window = x.WaitForWindow(kTitle, 30000);
  ASSERT_NE(window, 0u) << molta.Output();
  ASSERT_TRUE(x.Focus(window));
  ASSERT_TRUE(x.Keys("Return"));  // "Start!" on COM1
  const xcb_window_t other = x.OpenWindow("Another program");
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(x.Focus(other)) << "the other window in front, and active";

  const auto started = Clock::now();
  std::printf("streaming the image at 2400 bit/s: about four minutes\n");
  std::fflush(stdout);
  bool done = false;
  while (!done) {
    done = WaitForOutput(device, "image 1:", 20000);
    std::printf("%4lld s: %s, the dock shows %s\n",
                static_cast<long long>((Clock::now() - started) / 1s),
                done ? "the device has the whole image" : "streaming",
                LastProgress(monitor.Output()).c_str());
    std::fflush(stdout);
    if (done || device.Wait(0) || molta.Wait(0) || Clock::now() - started > 10min) break;
  }
  ASSERT_TRUE(done) << "no complete image; " << Ending("the emulated device", device.Wait(0))
                    << ", " << Ending("MOLTA", molta.Wait(0)) << "\nThe device said:\n"
                    << device.Output() << "MOLTA said:\n"
                    << molta.Output();
  ASSERT_TRUE(WaitForOutput(monitor, "member=Notify", 15000)) << "no notification";
  EXPECT_EQ(x.ActiveWindow(), other) << "MOLTA's window stayed behind";

  x.SendDeleteWindow(window);
  EXPECT_TRUE(EndedWithStatusZero(molta.Wait(10000))) << molta.Output();
  // The bus delivers in order: once a later message is in the monitor's
  // output, so is everything MOLTA sent.
  Child marker({"dbus-send", "--bus=" + bus.address, "--type=signal", "/io/github/molta/Test",
                "io.github.molta.Test.Done"});
  EXPECT_TRUE(EndedWithStatusZero(marker.Wait(5000))) << marker.Output();
  ASSERT_TRUE(WaitForOutput(monitor, "member=Done", 10000));
  const std::string seen = monitor.Output();

  EXPECT_EQ(Count(seen, "member=Notify"), 1u);
  const std::string notify = LastMessage(seen, "Notify");
  EXPECT_NE(notify.find("string \"MOLTA\""), std::string::npos) << notify;
  EXPECT_NE(notify.find("string \"Upgrade OK\""), std::string::npos) << notify;
  EXPECT_GE(Count(seen, "member=Update"), 50u) << "the dock's progress went along";
  EXPECT_NE(LastMessage(seen, "Update").find("boolean false"), std::string::npos)
      << "and back to none at the end";
  // A bus that answers is Qt's too: its accessibility bridge asked it for
  // the accessibility bus.
  const size_t asked = seen.find("member=NameHasOwner\n   string \"org.a11y.Bus\"");
  EXPECT_NE(asked, std::string::npos);
}

}  // namespace
}  // namespace molta::test
