// MOLTA out in the field: the ports a Linux computer really has, a device
// that is unplugged and comes back, a reader that stalls, and the desktop
// ending the program with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "child.h"
#include "fake_root.h"
#include "line_settings.h"
#include "open_watch.h"
#include "ports_at.h"
#include "rig.h"
#include "stop_signals.h"

namespace molta::test {
namespace {

using namespace std::chrono_literals;

// What the operator saw of one window: the status texts and the error boxes
// (each answered with OK as soon as it is shown; nothing polls meanwhile).
struct Watched : QObject {
  explicit Watched(TForm1& w) {
    QObject::connect(w.SB1, &QStatusBar::messageChanged, [this](const QString& t) {
      if (!t.isEmpty()) statuses.push_back(t);
    });
    qApp->installEventFilter(this);
  }
  ~Watched() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box && event->type() == QEvent::Show && box->icon() == QMessageBox::Critical) {
      errors.push_back(box->text());
      statusAtError.push_back(statuses.empty() ? QString() : statuses.back());
      QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
    }
    return false;
  }
  int Count(const QString& text) const {
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), text));
  }
  bool WaitFor(const QString& text, int timeoutMs, int times = 1) {
    return SpinUntil([&] { return Count(text) >= times; }, timeoutMs);
  }

  std::vector<QString> statuses;
  std::vector<QString> errors;
  std::vector<QString> statusAtError;
};

// The process's CPU seconds while the event loop runs for `ms` with nothing
// of the test's own in it (no polling wait: the loop sleeps until a timer).
double CpuWhileTheLoopSleeps(int ms) {
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double cpu0 = cpu();
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return cpu() - cpu0;
}

FormOptions OnMachine(const FakeRoot& root) {
  FormOptions o = EndToEnd::Unpaced();
  o.root = root.Root();
  return o;
}

bool Intact(const kolmex::Emulator& emu) {
  const auto img = emu.LastImage();
  return img && img->length == FirmwareImage().size() &&
         img->crc32 == kolmex::Emulator::Crc32(FirmwareImage());
}

// ------------------------------------------------------------ COM numbers

struct MachineCase {
  const char* name;
  // Builds the machine on three devices.
  std::function<void(FakeRoot&, kolmex::Emulator* const*)> build;
  std::vector<std::string> tooltips;  // COM1..COM8
  int device;                         // which device COM2 reaches
};

TEST(Field, ComNumbersReachTheDevicesTheMachineHas) {
  const MachineCase machines[] = {
      {"laptop with two adapters and no UART",
       [](FakeRoot& r, kolmex::Emulator* const* d) {
         for (int n = 0; n < 4; ++n) r.Placeholder(n, "/dev/null");
         r.Adapter("ttyUSB0", d[0]->SlavePath(), "usb-0:2:1.0", "FT232R USB UART");
         r.Adapter("ttyUSB1", d[1]->SlavePath(), "usb-0:3:1.0", "FT231X USB UART");
       },
       {"/dev/ttyUSB0: FT232R USB UART", "/dev/ttyUSB1: FT231X USB UART", "no serial port",
        "no serial port", "no serial port", "no serial port", "no serial port", "no serial port"},
       1},
      {"one UART, an administrator's link at ttyS4, one more adapter",
       [](FakeRoot& r, kolmex::Emulator* const* d) {
         r.Uart(0, d[0]->SlavePath());
         for (int n = 1; n < 4; ++n) r.Placeholder(n, "/dev/null");
         r.Adapter("ttyUSB0", d[1]->SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
         r.AdminLink(4, "ttyUSB0");
         r.Adapter("ttyUSB1", d[2]->SlavePath(), "usb-0:2:1.0", "CH340 serial converter");
       },
       {"/dev/ttyS0: 16550A UART", "/dev/ttyUSB1: CH340 serial converter", "no serial port",
        "no serial port", "/dev/ttyS4 (link to /dev/ttyUSB0): FT232R USB UART", "no serial port",
        "no serial port", "no serial port"},
       2},
  };
  for (const MachineCase& m : machines) {
    SCOPED_TRACE(m.name);
    kolmex::Emulator a(Device::Quick()), b(Device::Quick()), c(Device::Quick());
    kolmex::Emulator* const devices[] = {&a, &b, &c};
    FakeRoot root;
    m.build(root, devices);
    TForm1 window(OnMachine(root));
    Watched seen(window);
    window.show();

    const auto items = window.RG1->Items();
    ASSERT_EQ(items.size(), 8);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(items[i]->toolTip().toStdString(), m.tooltips[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(items[i]->accessibleDescription(), items[i]->toolTip());
      EXPECT_EQ(items[i]->text(), QString("COM%1").arg(i + 1)) << "the radio texts stay";
    }

    window.RG1->SetItemIndex(1);
    window.BitBtn1->click();
    ASSERT_TRUE(seen.WaitFor("Upgrade OK", 60000)) << ::testing::PrintToString(seen.statuses);
    EXPECT_TRUE(Intact(*devices[m.device]));
    for (int i = 0; i < 3; ++i)
      if (i != m.device) {
        EXPECT_EQ(devices[i]->ReceivedCount(), 0u) << "device " << i;
      }
    EXPECT_TRUE(seen.errors.empty());
  }
}

// Another user holds the COM numbers' lock for as long as it likes: the
// window's start, its tooltips and "Start!" wait for none of it (each look
// of the window's own would wait 2 s); the tooltips follow adapters that
// come and go, looked up off the window's thread.
TEST(Field, AHeldLockDelaysNoWindowNoTooltipAndNoStart) {
  kolmex::Emulator a(Device::Quick()), b(Device::Quick());
  FakeRoot root;
  root.Adapter("ttyUSB0", a.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  LookUpComPorts(root.Root());  // numbered: COM1
  const int lock = ::open((root.MemoryFile() + ".lock").c_str(), O_RDONLY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const auto Took = [](const std::function<void()>& f) {
    QElapsedTimer t;
    t.start();
    f();
    return t.elapsed();
  };

  std::unique_ptr<TForm1> window;
  EXPECT_LT(Took([&] { window = std::make_unique<TForm1>(OnMachine(root)); }), 2000);
  Watched seen(*window);
  window->show();
  const auto items = window->RG1->Items();
  EXPECT_EQ(items[0]->toolTip(), "/dev/ttyUSB0: FT232R USB UART");

  root.Adapter("ttyUSB1", b.SlavePath(), "usb-0:2:1.0", "CH340 serial converter");
  EXPECT_TRUE(SpinUntil(
      [&] { return items[1]->toolTip().startsWith("/dev/ttyUSB1: CH340 serial converter"); }, 5000))
      << items[1]->toolTip().toStdString();
  EXPECT_TRUE(items[1]->toolTip().contains("held by another program"))
      << "its new number is not kept yet, and that is said";

  EXPECT_LT(Took([&] {
              window->BitBtn1->click();
              SpinUntil([&] { return seen.Count("Sending RESET at 2400 kbps...") > 0; }, 10000);
            }),
            2000);
  ASSERT_TRUE(seen.WaitFor("Upgrade OK", 60000)) << ::testing::PrintToString(seen.statuses);
  EXPECT_TRUE(Intact(a));
  ::close(lock);
}

// ------------------------------------------------------------ unplug, replug

// The device behind an administrator's link at ttyS0 of a fake machine: once
// it has hung up, a fresh device (quick, no faults) takes its place behind
// the same link `backAfterMs` later, as a replugged adapter would.
class ReturningDevice {
 public:
  ReturningDevice(kolmex::Options first, int backAfterMs) : backAfterMs_(backAfterMs) {
    // Seen on the device's own thread: the window's loop may be asleep in a
    // pause when it happens. The link goes with the device, as udev's does:
    // a pty of another test could otherwise take the old number behind it.
    first.onHangUp = [this] {
      hungUpAt = std::chrono::steady_clock::now();
      std::error_code ec;
      std::filesystem::remove(root.Path("dev/ttyS0"), ec);
    };
    now_ = std::make_unique<kolmex::Emulator>(first);
    root.AdminLink(0, now_->SlavePath());
    QObject::connect(&watch_, &QTimer::timeout, [this] {
      if (goneAt_.isValid() || now_->CurrentMode() != kolmex::Mode::HungUp) return;
      goneAt_.start();
      QTimer::singleShot(backAfterMs_, [this] {
        gone_ = std::move(now_);
        now_ = std::make_unique<kolmex::Emulator>(Device::Quick());
        root.AdminLink(0, now_->SlavePath());
        back = true;
      });
    });
    watch_.start(20);
  }
  kolmex::Emulator& Now() { return *now_; }
  void StopWatching() { watch_.stop(); }
  bool Gone() const { return goneAt_.isValid() && !back; }

  FakeRoot root;
  bool back = false;
  std::atomic<std::chrono::steady_clock::time_point> hungUpAt{};

 private:
  int backAfterMs_;
  std::unique_ptr<kolmex::Emulator> now_, gone_;
  QElapsedTimer goneAt_;
  QTimer watch_;
};

enum class Moment { Streaming, Waking, EndPause };

struct UnplugCase {
  const char* name;
  Moment when;
};
void PrintTo(const UnplugCase& c, std::ostream* os) {
  *os << c.name;
}

class Unplug : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(Unplug, ReportedOnceThenMoltaWaitsReopensAndFinishes) {
  const UnplugCase& c = GetParam();
  kolmex::Options first = Device::Quick();
  if (c.when == Moment::Streaming) first.hangupAfter = 20000;
  if (c.when == Moment::Waking) first.silent = true;
  // The device stops reading for a moment just before the end, so MOLTA
  // writes its last character and pauses first; then the device reads on
  // and goes before the end record's "#".
  if (c.when == Moment::EndPause) {
    first.stallAfter = kImageLength - 20;
    first.stallMs = 400;
    first.hangupAfter = kImageLength - 1;
  }
  ReturningDevice device(first, 3000);

  FormOptions form = OnMachine(device.root);
  std::chrono::steady_clock::time_point pauseAt{};
  form.pause = [&](int ms) {
    if (ms >= 1000 && pauseAt == decltype(pauseAt){}) pauseAt = std::chrono::steady_clock::now();
    BlockingPause(ms);
  };
  TForm1 window(std::move(form));
  Watched seen(window);
  window.show();
  window.BitBtn1->click();
  if (c.when == Moment::Waking) {
    ASSERT_TRUE(seen.WaitFor("Waiting for response...", 5000));
    // A few ticks of "|" into a silent device; the window's loop runs
    // meanwhile, as it is what writes them.
    const std::size_t heard = device.Now().ReceivedCount();
    ASSERT_TRUE(SpinUntil([&] { return device.Now().ReceivedCount() >= heard + 3; }, 5000));
    device.Now().HangUp();
  }

  ASSERT_TRUE(SpinUntil([&] { return !seen.errors.empty(); }, 60000))
      << ::testing::PrintToString(seen.statuses);
  ASSERT_TRUE(SpinUntil([&] { return device.Gone(); }, 2000));
  if (c.when == Moment::EndPause) {
    const auto goneAt = device.hungUpAt.load();
    EXPECT_GE(goneAt, pauseAt - 50ms) << "gone before the end pause";
    EXPECT_LE(goneAt, pauseAt + 2000ms) << "gone after the end pause";
  }
  ASSERT_TRUE(SpinUntil([&] { return window.State().Active && !window.State().Streaming; }, 2000));
  // Back to waking with the port closed: the operator's controls stay with
  // the upgrade, "Exit" would close at once, and nothing spins.
  EXPECT_EQ(seen.statuses.back(), "Error occured, trying again...");
  EXPECT_EQ(window.PB1->value(), 0);
  EXPECT_FALSE(window.BitBtn1->isEnabled());
  EXPECT_FALSE(window.RG1->isEnabled());
  // The box says what happens next, and the disabled controls say why.
  EXPECT_TRUE(seen.errors[0].contains("MOLTA carries on by itself when the device is back"))
      << seen.errors[0].toStdString();
  EXPECT_TRUE(seen.errors[0].contains("To stop instead, press Exit."));
  const QString underWay =
      "An upgrade is under way on COM1: Start! and the ports come back when "
      "it ends in \"Upgrade OK\". To stop it instead, press Exit.";
  EXPECT_EQ(window.BitBtn1->toolTip(), underWay);
  EXPECT_EQ(window.RG1->toolTip(), underWay);
  EXPECT_TRUE(window.RG1->Items()[0]->toolTip().endsWith("\n" + underWay));
  EXPECT_TRUE(window.Timer1->isActive());
  EXPECT_FALSE(window.VaComm1.Active());
  // MOLTA's own cost while it waits: the test's poller stands still.
  device.StopWatching();
  const double cpu = CpuWhileTheLoopSleeps(2000) / 2.0;
  std::printf("CPU while the device is gone: %.2f %% of a core\n", cpu * 100);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr double kMaxCpu = 0.05;  // the sanitizers' own cost
#else
  constexpr double kMaxCpu = 0.005;
#endif
  EXPECT_LT(cpu, kMaxCpu) << "spinning while the device is gone";

  ASSERT_TRUE(seen.WaitFor("Upgrade OK", 90000)) << ::testing::PrintToString(seen.statuses);
  EXPECT_TRUE(device.back);
  EXPECT_TRUE(Intact(device.Now()));
  EXPECT_EQ(seen.errors.size(), 1u)
      << ::testing::PrintToString(seen.errors) << ::testing::PrintToString(seen.statusAtError);
  EXPECT_TRUE(window.BitBtn1->isEnabled());
  EXPECT_EQ(window.BitBtn1->toolTip(), "") << "over: nothing to explain";
}

INSTANTIATE_TEST_SUITE_P(Field, Unplug,
                         ::testing::Values(UnplugCase{"MidStream", Moment::Streaming},
                                           UnplugCase{"WhileWaking", Moment::Waking},
                                           UnplugCase{"InTheEndPause", Moment::EndPause}),
                         [](const auto& info) { return std::string(info.param.name); });

// Adapter A (COM1) pulled mid-stream and adapter B put into its socket: the
// window opens nothing on B and says on the status bar which adapter it
// waits for and why; A back in another socket is reopened and the upgrade
// ends in "Upgrade OK".
TEST(Field, AnotherAdapterInThePulledOnesSocketIsNeverOpened) {
  kolmex::Options first = Device::Quick();
  first.hangupAfter = 20000;
  kolmex::Emulator gone(first), stranger(Device::Quick());
  std::unique_ptr<kolmex::Emulator> back;
  FakeRoot root;
  root.Adapter("ttyUSB0", gone.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(inotify_add_watch(opens, stranger.SlavePath().c_str(), IN_OPEN), 0);

  TForm1 window(OnMachine(root));
  Watched seen(window);
  window.show();
  window.BitBtn1->click();
  ASSERT_TRUE(SpinUntil([&] { return !seen.errors.empty(); }, 60000))
      << ::testing::PrintToString(seen.statuses);
  root.Unplug("ttyUSB0", "usb-0:1:1.0");
  root.Adapter("ttyUSB1", stranger.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "B20Q7PX1");
  const QString waiting =
      "COM1: waiting for FT232R USB UART A10K2LQ9; another adapter is in its socket";
  ASSERT_TRUE(SpinUntil([&] { return window.SB1->toolTip() == waiting; }, 5000))
      << window.SB1->toolTip().toStdString();
  EXPECT_EQ(window.SB1->accessibleDescription(), waiting);
  EXPECT_EQ(seen.statuses.back(), "Error occured, trying again...") << "the status texts stay";

  back = std::make_unique<kolmex::Emulator>(Device::Quick());
  root.Adapter("ttyUSB2", back->SlavePath(), "usb-0:3:1.0", "FT232R USB UART", "A10K2LQ9");
  ASSERT_TRUE(seen.WaitFor("Upgrade OK", 90000)) << ::testing::PrintToString(seen.statuses);
  EXPECT_TRUE(Intact(*back));
  EXPECT_EQ(window.SB1->toolTip(), "") << "back: nothing is awaited";
  EXPECT_EQ(stranger.ReceivedCount(), 0u);
  char buf[4096];
  EXPECT_LT(::read(opens, buf, sizeof buf), 0) << "the other adapter was opened";
  ::close(opens);
  EXPECT_EQ(seen.errors.size(), 1u) << ::testing::PrintToString(seen.errors);
}

// Twins, two adapters with one serial number, in sockets 1 and 2: COM2's,
// in socket 2, pulled mid-stream. The window opens nothing on its twin and
// says why it waits; back in its socket, the upgrade ends in "Upgrade OK".
TEST(Field, ATwinOfThePulledAdapterIsNeverOpened) {
  kolmex::Options first = Device::Quick();
  first.hangupAfter = 20000;
  kolmex::Emulator twin(Device::Quick()), gone(first);
  std::unique_ptr<kolmex::Emulator> back;
  FakeRoot root;
  root.Adapter("ttyUSB0", twin.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "A50285BI");
  root.Adapter("ttyUSB1", gone.SlavePath(), "usb-0:2:1.0", "FT232R USB UART", "A50285BI");
  const OpenWatch opens({twin.SlavePath()});
  if (!opens.Unavailable().empty()) GTEST_SKIP() << opens.Unavailable();

  TForm1 window(OnMachine(root));
  Watched seen(window);
  window.show();
  window.RG1->SetItemIndex(1);
  window.BitBtn1->click();
  ASSERT_TRUE(SpinUntil([&] { return !seen.errors.empty(); }, 60000))
      << ::testing::PrintToString(seen.statuses);
  root.Unplug("ttyUSB1", "usb-0:2:1.0");
  const QString waiting =
      "COM2: waiting for FT232R USB UART A50285BI in its socket (known by its socket: another "
      "adapter has the same USB serial number); another adapter with its serial number is "
      "plugged in elsewhere";
  ASSERT_TRUE(SpinUntil([&] { return window.SB1->toolTip() == waiting; }, 5000))
      << window.SB1->toolTip().toStdString();

  back = std::make_unique<kolmex::Emulator>(Device::Quick());
  root.Adapter("ttyUSB2", back->SlavePath(), "usb-0:2:1.0", "FT232R USB UART", "A50285BI");
  ASSERT_TRUE(seen.WaitFor("Upgrade OK", 90000)) << ::testing::PrintToString(seen.statuses);
  EXPECT_TRUE(Intact(*back));
  EXPECT_EQ(twin.ReceivedCount(), 0u);
  EXPECT_FALSE(opens.Opened()) << "the twin was opened";
}

// The emulated device behind a link of its program's (README's way), stopped
// mid-stream: its pseudo-terminal's number may go to anyone's next terminal,
// and the link still names it. Nothing is opened through the old link; the
// device back under the link made anew is reopened.
TEST(Field, APseudoTerminalIsReachedAgainOnlyThroughALinkMadeAnew) {
  char dir[] = "/tmp/molta-field-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/kolmex";
  kolmex::Options first = Device::Quick();
  first.hangupAfter = 20000;
  auto gone = std::make_unique<kolmex::Emulator>(first);
  std::filesystem::create_symlink(gone->SlavePath(), link);
  FormOptions form = EndToEnd::Unpaced();
  form.portPath = [link](ComNumber n) { return n.Number() == 1 ? link : std::string(); };
  TForm1 window(std::move(form));
  Watched seen(window);
  window.show();
  window.BitBtn1->click();
  ASSERT_TRUE(SpinUntil([&] { return !seen.errors.empty(); }, 60000))
      << ::testing::PrintToString(seen.statuses);

  // Its number free, another program's terminal may be given it.
  ASSERT_TRUE(SpinUntil([&] { return gone->CurrentMode() == kolmex::Mode::HungUp; }, 5000));
  gone.reset();
  kolmex::Emulator stranger(Device::Quick());
  const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(inotify_add_watch(opens, stranger.SlavePath().c_str(), IN_OPEN), 0);
  const QString waiting =
      QString::fromStdString("COM1: waiting for " + link + " to lead to the device again");
  ASSERT_TRUE(SpinUntil([&] { return window.SB1->toolTip() == waiting; }, 5000))
      << window.SB1->toolTip().toStdString();
  // A few more ticks, each a look.
  QSignalSpy ticks(window.Timer1, &QTimer::timeout);
  ASSERT_TRUE(SpinUntil([&] { return ticks.count() >= 3; }, 5000));

  kolmex::Emulator back(Device::Quick());
  std::filesystem::create_symlink(back.SlavePath(), link + ".new");
  std::filesystem::rename(link + ".new", link);
  ASSERT_TRUE(seen.WaitFor("Upgrade OK", 90000)) << ::testing::PrintToString(seen.statuses);
  EXPECT_TRUE(Intact(back));
  EXPECT_EQ(stranger.ReceivedCount(), 0u);
  char buf[4096];
  EXPECT_LT(::read(opens, buf, sizeof buf), 0) << "a stranger's terminal was opened";
  ::close(opens);
  std::filesystem::remove_all(dir);
}

// ------------------------------------------------------------ a reader that stalls

// The device stops reading for 1.5 s while MOLTA is tens of kilobytes ahead
// on the pty: a write gives up after its second, and the stream must still
// go on (one lost character costs one restart at most).
TEST(Field, AReaderThatStallsStillEndsInUpgradeOk) {
  kolmex::Options o = Device::Quick();
  o.stallAfter = 20000;
  o.stallMs = 1500;
  EndToEnd e(o);
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 120000)) << ::testing::PrintToString(e.statuses);
  EXPECT_TRUE(e.ImageIntact());
}

// ------------------------------------------------------------ stop signals

constexpr const char* kSignalChildVar = "MOLTA_TEST_SIGNAL_PORTS";

// The other half: this binary again, as the program would run, ended by
// the parent's signal.
TEST(SignalHalf, RunsTheWindowUntilAStopSignal) {
  const char* ports = std::getenv(kSignalChildVar);
  if (!ports) GTEST_SKIP() << "run only by Signals.*";
  FormOptions form = EndToEnd::Unpaced();
  form.portPath = PortsAt(ports);
  TForm1 window(std::move(form));
  ASSERT_TRUE(EndOnStopSignals(window));
  window.show();
  window.BitBtn1->click();
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(window.VaComm1.Active());
}

TEST(Signals, TermMidStreamEndsCleanlyAndReleasesThePort) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    EndToEnd e;  // the device and its link; this window stays idle
    Child child(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=SignalHalf.*"},
        {{kSignalChildVar, e.ports.Template()}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(SpinUntil([&] { return e.emulator.ReceivedCount() > 3000; }, 30000));
    child.Kill(sig);
    const std::optional<int> status = child.Wait(10000);
    ASSERT_TRUE(status.has_value());
    const std::string out = child.Output();
    ASSERT_TRUE(WIFEXITED(*status)) << out;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

    // Neither the exclusive mode nor the lock outlives the program: anyone
    // in the dialout group may open the port now.
    EXPECT_EQ(WhatHoldsThePort(e.emulator.SlavePath()), "");
  }
}

}  // namespace
}  // namespace molta::test
