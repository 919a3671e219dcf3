// Ports MOLTA may not have, and a KOLMEX that misbehaves: another program
// holding the port, a user without the right to open it, and a device that
// sends random bytes at full speed while MOLTA wakes it or streams to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QProcess>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "ports_at.h"
#include "rig.h"

namespace molta::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString kCantOpen = "Can't open specified port";

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The characters the device has read, as text ("\r" and all).
std::string ReceivedText(const kolmex::Emulator& emu) {
  std::string s;
  for (const auto& rx : emu.Received()) s += static_cast<char>(rx.c);
  return s;
}

// ------------------------------------------------------------ another program

// Another program with the port open, in a process of its own: it opens the
// device, takes the lock or the exclusive mode (or both), says so on a pipe
// and keeps them until it is killed.
class OtherProgram {
 public:
  enum Holds {
    FlockUtility,       // util-linux flock(1) holding an exclusive lock, running a shell
    FlockAndExclusive,  // as a second MOLTA would: flock, then TIOCEXCL
    ExclusiveOnly,      // TIOCEXCL and no lock, as many terminal programs do
  };

  OtherProgram(const std::string& device, Holds holds) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, the child may only make system calls.
    const char* const argv[] = {
        "flock",        "--no-fork", "--exclusive", "--nonblock",
        device.c_str(), "/bin/sh",   "-c",          "echo held; exec sleep 600",
        nullptr};
    const char* path = device.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (holds == FlockUtility) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execv("/usr/bin/flock", const_cast<char* const*>(argv));
        ::_exit(127);
      }
      const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) ::_exit(1);
      if (holds == FlockAndExclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(2);
      if (::ioctl(fd, TIOCEXCL) != 0) ::_exit(3);
      (void)!::write(pipeFds[1], "held\n", 5);
      for (;;) ::pause();
    }
    ::close(pipeFds[1]);
    // Holding once it has said so; an exit closes the pipe instead.
    char c = 0;
    std::string said;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') said += c;
    holding_ = said == "held";
    ::close(pipeFds[0]);
  }
  ~OtherProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  bool Holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Waits until this process may open the device again (the exclusive mode of
// a program that has gone is cleared by the emulator as the program's
// descriptor closes).
bool WaitUntilOpenable(const std::string& device) {
  return SpinUntil(
      [&] {
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      5000);
}

struct HeldCase {
  const char* name;
  OtherProgram::Holds holds;
  // The lock keeps out everyone; the exclusive mode keeps out only processes
  // without CAP_SYS_ADMIN, so root gets past a program that set only that.
  bool refusesRoot;
};
void PrintTo(const HeldCase& c, std::ostream* os) {
  *os << c.name;
}

class PortHeld : public ::testing::TestWithParam<HeldCase> {};

// "Start!" on a port another program holds: "Can't open specified port",
// nothing on the line, and the operator can press "Start!" again, which
// works once that program has gone.
TEST_P(PortHeld, ByAnotherProgramStartSaysSoAndWritesNothing) {
  const HeldCase& c = GetParam();
  if (c.holds == OtherProgram::FlockUtility && ::access("/usr/bin/flock", X_OK) != 0)
    GTEST_SKIP() << "no /usr/bin/flock (util-linux)";
  EndToEnd e;
  auto other = std::make_unique<OtherProgram>(e.emulator.SlavePath(), c.holds);
  ASSERT_TRUE(other->Holding());
  const bool refused = c.refusesRoot || ::geteuid() != 0;

  e.Start();
  if (!refused) {
    ASSERT_TRUE(e.WaitForStatus("Waiting for response...", 10000))
        << ::testing::PrintToString(e.statuses);
    ASSERT_TRUE(SpinUntil([&] { return e.emulator.ReceivedCount() >= 7; }, 2000));
    EXPECT_EQ(ReceivedText(e.emulator).substr(0, 7), "\rRESET\r");
    return;
  }
  EXPECT_EQ(e.statuses, (std::vector<QString>{"Opening COM port...", kCantOpen}));
  EXPECT_TRUE(e.window->BitBtn1->isEnabled());
  EXPECT_TRUE(e.window->RG1->isEnabled());
  EXPECT_FALSE(e.window->Timer1->isActive());
  EXPECT_FALSE(e.window->State().Active);
  // Nothing can reach the line later: no tick to come, no port open.
  EXPECT_FALSE(e.window->VaComm1.Active());
  EXPECT_EQ(e.emulator.ReceivedCount(), 0u) << "nothing reaches the line";

  other.reset();
  ASSERT_TRUE(WaitUntilOpenable(e.emulator.SlavePath()));
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 30000)) << ::testing::PrintToString(e.statuses);
  EXPECT_TRUE(e.ImageIntact());
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, PortHeld,
    ::testing::Values(HeldCase{"FlockUtility", OtherProgram::FlockUtility, true},
                      HeldCase{"AnotherMolta", OtherProgram::FlockAndExclusive, true},
                      HeldCase{"ExclusiveOnly", OtherProgram::ExclusiveOnly, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ unprivileged user

// The unprivileged half: this binary again, run as "nobody" by the test
// below, with the device-name template and the status to expect in these.
constexpr const char* kChildPortsVar = "MOLTA_TEST_CHILD_PORTS";
constexpr const char* kChildExpectVar = "MOLTA_TEST_CHILD_EXPECT";

TEST(UnprivilegedHalf, PressesStartOnTheGivenPort) {
  const char* ports = std::getenv(kChildPortsVar);
  const char* expect = std::getenv(kChildExpectVar);
  if (!ports || !expect) GTEST_SKIP() << "run only by UnprivilegedUser, as another user";
  ASSERT_NE(::geteuid(), 0u);
  FormOptions form;
  form.portPath = PortsAt(ports);
  TForm1 window(std::move(form));
  std::vector<QString> statuses;
  QObject::connect(window.SB1, &QStatusBar::messageChanged, [&](const QString& t) {
    if (!t.isEmpty()) statuses.push_back(t);
  });
  window.show();
  window.BitBtn1->click();
  ASSERT_TRUE(SpinUntil([&] { return !statuses.empty() && statuses.back() == expect; }, 5000))
      << ::testing::PrintToString(statuses);
  const bool refused = expect == kCantOpen;
  if (refused) {
    EXPECT_EQ(statuses, (std::vector<QString>{"Opening COM port...", kCantOpen}));
  }
  EXPECT_EQ(window.BitBtn1->isEnabled(), refused);
  EXPECT_EQ(window.RG1->isEnabled(), refused);
  EXPECT_EQ(window.Timer1->isActive(), !refused);
}

struct UserCase {
  const char* name;
  mode_t deviceMode;   // of the device node, owned by root
  bool heldExclusive;  // another program (root) has set TIOCEXCL on it
  const char* expect;  // the status the unprivileged user sees
};
void PrintTo(const UserCase& c, std::ostream* os) {
  *os << c.name;
}

class UnprivilegedUser : public ::testing::TestWithParam<UserCase> {};

// Runs the unprivileged half as "nobody" against the emulated device, whose
// node is root's; the device must have read nothing unless it was opened.
TEST_P(UnprivilegedUser, SeesWhetherThePortOpens) {
  const UserCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run MOLTA as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user \"nobody\"";
  if (::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "no runuser (util-linux)";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (QProcess::execute("/usr/sbin/runuser", {"-u", "nobody", "--", "/usr/bin/test", "-x",
                                              QString::fromStdString(self)}) != 0)
    GTEST_SKIP() << "nobody may not run " << self << " (a folder above it is closed)";

  EndToEnd e;
  const std::string device = e.emulator.SlavePath();
  ASSERT_EQ(::chown(device.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(device.c_str(), c.deviceMode), 0);
  // The folder of links is private to its maker: open it to all, so that
  // what the user meets is the device's own permission.
  std::filesystem::permissions(
      std::filesystem::path(e.ports.Template()).parent_path(),
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec);
  std::unique_ptr<OtherProgram> other;
  if (c.heldExclusive) {
    other = std::make_unique<OtherProgram>(device, OtherProgram::ExclusiveOnly);
    ASSERT_TRUE(other->Holding());
  }
  // Qt wants a runtime folder of the user's own; it also serves as HOME.
  char home[] = "/tmp/molta-nobody-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  ASSERT_EQ(::chown(home, nobody->pw_uid, nobody->pw_gid), 0);
  struct RemoveHome {
    const char* path;
    ~RemoveHome() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removeHome{home};

  QProcess child;
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start("/usr/sbin/runuser",
              {"-u", "nobody", "--", "/usr/bin/env", QString("HOME=") + home,
               QString("XDG_RUNTIME_DIR=") + home, "QT_QPA_PLATFORM=offscreen",
               QString(kChildPortsVar) + "=" + QString::fromStdString(e.ports.Template()),
               QString(kChildExpectVar) + "=" + c.expect, QString::fromStdString(self),
               "--gtest_filter=UnprivilegedHalf.PressesStartOnTheGivenPort"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QString out = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();

  if (c.expect == kCantOpen) {
    EXPECT_EQ(e.emulator.ReceivedCount(), 0u) << "nothing reaches the line";
  } else {
    ASSERT_TRUE(SpinUntil([&] { return e.emulator.ReceivedCount() >= 7; }, 2000));
    EXPECT_EQ(ReceivedText(e.emulator).substr(0, 7), "\rRESET\r");
  }
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, UnprivilegedUser,
    ::testing::Values(
        // Root's device, closed to others: open() fails with EACCES.
        UserCase{"DeviceClosedToOthers", 0600, false, "Can't open specified port"},
        // Open to all, but another program has it exclusive: EBUSY.
        UserCase{"DeviceHeldExclusive", 0666, true, "Can't open specified port"},
        // Open to all and free: the rig itself lets nobody in.
        UserCase{"DeviceOpenToAll", 0666, false, "Waiting for response..."}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ babbling device

constexpr auto kBabble = 30s;

// Watches a run against a babbling device from MOLTA's own event loop: how
// long the loop went without turning (a test timer that should fire every
// 20 ms), how long the line went without a character from MOLTA, MOLTA's
// wake-up ticks, and every status shown, with whether the device held the
// whole image at each "Upgrade OK". While the device babbles, MOLTA shows
// thousands of statuses a second; the rig's list of them is emptied as it
// goes.
class BabbleWatch {
 public:
  explicit BabbleWatch(EndToEnd& e) : e_(e) {
    QObject::connect(e.window->SB1, &QStatusBar::messageChanged, [this](const QString& t) {
      if (t.isEmpty()) return;
      const auto now = Clock::now();
      lastStatus = now;
      seen.insert(t);
      if (t == "Upgrade OK") {
        ++oks;
        if (!e_.ImageIntact()) ++oksWithoutImage;
      }
      if (t == "Sending data...") lastHandshake = now;
      if (t == "Error occured, trying again..." || t == "Upgrade failed, trying again...")
        lastWake = now;
      if (t.startsWith("Sending RESET")) lastHunt = now;
    });
    QObject::connect(e.window->Timer1, &QTimer::timeout, [this] { ++ticks; });
    loop_.setInterval(20);
    QObject::connect(&loop_, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      const auto waited = RunQueueWait();
      if (const std::size_t n = e_.emulator.ReceivedCount(); n != lineCount_) {
        lineCount_ = n;
        lastLine_ = now;
      }
      maxLoopGap = std::max(maxLoopGap, now - lastTurn_);
      maxLoopWork = std::max(maxLoopWork, (now - lastTurn_) - (waited - lastTurnWaited_));
      maxLineQuiet = std::max(maxLineQuiet, now - lastLine_);
      lastTurn_ = now;
      lastTurnWaited_ = waited;
      if (dropStatuses) e_.statuses.clear();
    });
    Restart();
    loop_.start();
  }

  // Starts the gap measures afresh.
  void Restart() {
    lastTurn_ = lastLine_ = Clock::now();
    lastTurnWaited_ = RunQueueWait();
    lineCount_ = e_.emulator.ReceivedCount();
    maxLoopGap = maxLineQuiet = maxLoopWork = {};
  }
  bool Seen(const QString& t) const { return seen.count(t) > 0; }

  bool dropStatuses = true;
  std::set<QString> seen;
  int oks = 0, oksWithoutImage = 0;
  int ticks = 0;  // of MOLTA's wake-up timer
  Clock::time_point lastStatus{}, lastHandshake{}, lastWake{}, lastHunt{};
  // The longest the window's loop stood still, by the clock and less the
  // time its thread waited for a processor meanwhile: on a loaded machine
  // the first grows with what other programs take, the second only with
  // what MOLTA does between two turns of its loop (working or waiting on
  // the line).
  Clock::duration maxLoopGap{}, maxLineQuiet{}, maxLoopWork{};

 private:
  EndToEnd& e_;
  QTimer loop_;
  std::size_t lineCount_ = 0;
  Clock::time_point lastTurn_{}, lastLine_{};
  Clock::duration lastTurnWaited_{};
  // How long this thread has waited, ready to run, for a processor
  // (schedstat's second figure); nothing where the kernel does not tell.
  static Clock::duration RunQueueWait() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long onCpu = 0, waiting = 0;
    if (!(in >> onCpu >> waiting)) return {};
    return std::chrono::nanoseconds(waiting);
  }
};

// What MOLTA and the device were doing, for a failure's message.
std::string Describe(EndToEnd& e, const BabbleWatch& w) {
  const UpgradeState& s = e.window->State();
  return "active " + std::to_string(s.Active) + ", streaming " + std::to_string(s.Streaming) +
         ", next " + std::to_string(s.NextPos) + ", acks " + std::to_string(s.AckCount) +
         ", idle ticks " + std::to_string(s.IdleTicks) + ", oks " + std::to_string(w.oks) +
         ", device read " + std::to_string(e.emulator.ReceivedCount()) + ", statuses since " +
         ::testing::PrintToString(e.statuses);
}

// Runs the event loop until the given time.
void SpinTill(Clock::time_point t) {
  SpinUntil([&] { return Clock::now() >= t; }, static_cast<int>(Ms(t - Clock::now())) + 1000);
}

// The wake-up characters the device read from `from` on, up to `to`: the
// longest gap between two of them, and between two with a hunt (a reset
// command) between them. Each tick writes one, every 150 ms; the pauses of a
// hunt tick (170 ms and the draining) hold the next one back.
struct TickGaps {
  long long plain = 0, acrossHunt = 0;
  int ticks = 0;
};
TickGaps WakeUpGaps(const kolmex::Emulator& emu, Clock::time_point from, Clock::time_point to) {
  TickGaps g;
  std::optional<Clock::time_point> last;
  bool hunt = false;
  for (const auto& rx : emu.Received()) {
    if (rx.t < from || rx.t > to) continue;
    if (rx.c == 'R') hunt = true;
    if (rx.c != '|') continue;
    ++g.ticks;
    if (last) {
      long long& worst = hunt ? g.acrossHunt : g.plain;
      worst = std::max(worst, Ms(rx.t - *last));
    }
    last = rx.t;
    hunt = false;
  }
  return g;
}

// Random bytes at full speed while MOLTA waits for the loader. The device
// listens at 9600, so the reset at Start goes unheard and MOLTA is still
// waking when the babble begins; every "#" in the noise looks like the
// handshake and the next byte like an error, so MOLTA restarts thousands of
// times a second. Its loop must keep turning and its line keep moving, and
// once the noise stops the hunt reaches the device and the upgrade succeeds.
TEST(Babble, WhileWakingMoltaStaysResponsiveAndThenSucceeds) {
  kolmex::Options o = Device::Quick();
  o.appSpeed = 9600;
  EndToEnd e(o);
  BabbleWatch w(e);
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Waiting for response...", 10000));

  w.Restart();
  const auto babbleEnd = Clock::now() + kBabble;
  e.emulator.Babble(kBabble);
  SpinTill(babbleEnd);
  RecordProperty("loopGapMs", static_cast<int>(Ms(w.maxLoopGap)));
  RecordProperty("loopWorkMs", static_cast<int>(Ms(w.maxLoopWork)));
  RecordProperty("lineQuietMs", static_cast<int>(Ms(w.maxLineQuiet)));
  EXPECT_LT(Ms(w.maxLoopWork), 500) << "MOLTA's event loop stalled during the babble ("
                                    << Ms(w.maxLoopGap) << " ms by the clock)";
  EXPECT_LT(Ms(w.maxLineQuiet), 1000) << "MOLTA's line went quiet during the babble";
  EXPECT_TRUE(w.Seen("Error occured, trying again...")) << "the babble reached MOLTA";
  EXPECT_EQ(w.oks, 0);
  EXPECT_EQ(e.emulator.CompletedImages(), 0);

  w.dropStatuses = false;
  e.statuses.clear();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 60000)) << ::testing::PrintToString(e.statuses);
  EXPECT_EQ(w.oks, 1);
  EXPECT_EQ(w.oksWithoutImage, 0);
  EXPECT_TRUE(e.ImageIntact());
  EXPECT_EQ(e.emulator.Resets(), 1) << "the hunt reached the device at 9600";
  // The wake-up after the babble, from MOLTA's last restart to the handshake
  // that led to success: a "|" every tick.
  const TickGaps g = WakeUpGaps(e.emulator, std::max(w.lastWake, babbleEnd), w.lastHandshake);
  RecordProperty("ticks", g.ticks);
  RecordProperty("tickGapMs", static_cast<int>(g.plain));
  RecordProperty("tickGapAcrossHuntMs", static_cast<int>(g.acrossHunt));
  EXPECT_GT(g.ticks, 0);
  EXPECT_LE(g.plain, 1000);
  EXPECT_LE(g.acrossHunt, 1500);

  EXPECT_LT(CpuSecondsWhileRunning(1000), 0.3) << "no spinning after the upgrade";
}

// Random bytes at full speed from the loader's first handshake on, for the
// length of a stream and more: no "Upgrade OK" without the whole image in
// the device, and MOLTA's loop keeps turning.
//
// Where the noise leaves the device decides what follows. If its last "#"
// was taken by MOLTA as a handshake and the next noise byte as an error,
// MOLTA is waking while the loader, having given that handshake, skips
// everything but the "M" of a stream that never comes: no wake-up character
// or reset command reaches it there. MOLTA must then go on waking and
// hunting, calmly, for as long as it runs. Otherwise the next stream
// succeeds.
TEST(Babble, WhileStreamingNoFalseSuccessAndMoltaKeepsTrying) {
  kolmex::Options o = Device::Quick();
  o.babbleMs = static_cast<int>(std::chrono::milliseconds(kBabble).count());
  EndToEnd e(o);
  BabbleWatch w(e);
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Sending data...", 5000));
  // The device began babbling as it gave that handshake.
  w.Restart();
  const auto babbleEnd = Clock::now() + kBabble;
  SpinTill(babbleEnd);
  RecordProperty("loopGapMs", static_cast<int>(Ms(w.maxLoopGap)));
  RecordProperty("loopWorkMs", static_cast<int>(Ms(w.maxLoopWork)));
  EXPECT_LT(Ms(w.maxLoopWork), 500) << "MOLTA's event loop stalled during the babble ("
                                    << Ms(w.maxLoopGap) << " ms by the clock)";
  EXPECT_TRUE(w.Seen("Error occured, trying again...")) << "the babble reached MOLTA";
  EXPECT_EQ(w.oksWithoutImage, 0);

  // MOLTA has taken the last of the noise once its status stays put (or
  // it is in a stream, which shows none).
  ASSERT_TRUE(SpinUntil([&] { return Clock::now() - w.lastStatus > 1s; }, 10000));
  w.dropStatuses = false;
  e.statuses.clear();
  const auto quiet = Clock::now();
  // The stream that follows the noise may end in "Upgrade OK" before the
  // status has stayed put for that second: a success counts from the start.
  const auto succeeded = [&] { return w.oks > 0; };
  const auto handshaken = [&] { return w.lastHandshake > quiet; };
  // What follows shows within one hunt: a handshake, the end of a stream
  // that was under way, or a hunt; after a hunt that woke the device, the
  // handshake comes within a tick or two.
  constexpr int kWithinMs = 20000;
  ASSERT_TRUE(
      SpinUntil([&] { return succeeded() || handshaken() || w.lastHunt > quiet; }, kWithinMs))
      << "neither a hunt nor a handshake after the babble; " << Describe(e, w);
  if (!succeeded() && !handshaken()) {
    const int huntTick = w.ticks;
    ASSERT_TRUE(SpinUntil([&] { return handshaken() || w.ticks >= huntTick + 3; }, 5000));
  }
  if (succeeded() || handshaken()) {
    RecordProperty("outcome", "new stream");
    ASSERT_TRUE(SpinUntil(succeeded, 60000)) << Describe(e, w);
    EXPECT_EQ(w.oks, 1);
    EXPECT_EQ(w.oksWithoutImage, 0);
    EXPECT_TRUE(e.ImageIntact());
  } else {
    // Stranded loader: MOLTA waking and hunting, the device reading every
    // tick and every reset command and answering none.
    EXPECT_EQ(e.emulator.CurrentMode(), kolmex::Mode::LoaderReceiving);
    EXPECT_TRUE(e.window->State().Active);
    EXPECT_FALSE(e.window->State().Streaming);
    EXPECT_TRUE(e.window->Timer1->isActive());
    const TickGaps g = WakeUpGaps(e.emulator, std::max(quiet, w.lastWake), Clock::now());
    RecordProperty("outcome", "stranded loader");
    RecordProperty("ticks", g.ticks);
    RecordProperty("tickGapMs", static_cast<int>(g.plain));
    RecordProperty("tickGapAcrossHuntMs", static_cast<int>(g.acrossHunt));
    EXPECT_GT(g.ticks, 0);
    EXPECT_GT(g.acrossHunt, 0) << "the hunt is on the line";
    EXPECT_LE(g.plain, 1000);
    EXPECT_LE(g.acrossHunt, 1500);
  }
  EXPECT_LT(CpuSecondsWhileRunning(1000), 0.3) << "no spinning after the babble";
}

// A babble ("#x" through a bridge: every "#" a handshake, every "x" an
// error) on a paced line, then silence: the line's buffer is full of the
// babble's preambles when the first hunt comes. The hunt drops them rather
// than waiting seconds for them on the window's thread, so its loop turns
// (and a stop signal is taken) as after any hunt.
TEST(Babble, TheFirstHuntAfterABabbleDoesNotWaitForItsPreambles) {
  kolmex::Options o = Device::Quick();
  o.silent = true;
  FormOptions form = EndToEnd::Unpaced();
  form.keepPace = true;
  BridgeOptions b;
  b.babble = "#x";
  b.babbleFor = 3s;
  b.deafWhileBabbling = true;
  EndToEnd e(o, form, b);
  BabbleWatch w(e);
  e.Start();
  ASSERT_TRUE(SpinUntil(
      [&] {
        const auto ended = e.bridge->BabbleEnded();
        return ended != Clock::time_point{} && Clock::now() > ended;
      },
      20000))
      << "the babble never ended";
  EXPECT_TRUE(w.Seen("Error occured, trying again...")) << "the babble reached MOLTA";
  w.Restart();
  const auto quiet = Clock::now();
  ASSERT_TRUE(SpinUntil([&] { return w.lastHunt > quiet; }, 30000)) << "no hunt after the babble";
  // The loop turns a few times after the hunt's handler.
  const int ticks = w.ticks;
  ASSERT_TRUE(SpinUntil([&] { return w.ticks >= ticks + 2; }, 5000));
  std::printf(
      "the first hunt after the babble held the window's loop %lld ms (%lld ms of it "
      "MOLTA's own)\n",
      Ms(w.maxLoopGap), Ms(w.maxLoopWork));
  RecordProperty("loopGapMs", static_cast<int>(Ms(w.maxLoopGap)));
  RecordProperty("loopWorkMs", static_cast<int>(Ms(w.maxLoopWork)));
  // A hunt pauses 170 ms by itself (the reset command's gaps), on this
  // thread; waiting for the babble's preambles took seconds more.
  EXPECT_LT(Ms(w.maxLoopWork), 500)
      << "the hunt waited for the line (" << Ms(w.maxLoopGap) << " ms by the clock)";
}

}  // namespace
}  // namespace molta::test
