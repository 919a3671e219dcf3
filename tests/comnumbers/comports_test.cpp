// Which device stands behind each COM number, on small machines of their
// own: the first look at each machine, then adapters pulled, replugged and
// moved over time against the memory the machine keeps.
#include "comports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com_watch.h"
#include "device.h"
#include "fake_root.h"
#include "machine.h"
#include "pty.h"
#include "vacomm.h"

namespace molta {
namespace {

using test::FakeRoot;
using test::Pty;

struct Machine {
  const char* name;
  // Builds the machine on the given ptys (as many as it needs, up to 4).
  std::function<void(FakeRoot&, const std::vector<std::unique_ptr<Pty>>&)> build;
  // COM1..COM8: what each description must be ("" for "no serial port").
  std::vector<std::string> expected;
  // COM numbers (1-based) and the pty (index) each must open.
  std::vector<std::pair<int, int>> opens;
};

TEST(ComPorts, EachMachineGetsItsComNumbersAtFirstSightInSocketOrder) {
  const Machine machines[] = {
      {"laptop: no UART, two adapters, by socket and not by name",
       [](FakeRoot& r, const auto& p) {
         for (int n = 0; n < 4; ++n) r.Placeholder(n, p[3]->slave());
         r.Adapter("ttyUSB0", p[0]->slave(), "usb-0:10:1.0", "FT232R USB UART");
         r.Adapter("ttyUSB1", p[1]->slave(), "usb-0:2:1.0", "CP2102 USB to UART Bridge Controller");
       },
       {"/dev/ttyUSB1: CP2102 USB to UART Bridge Controller", "/dev/ttyUSB0: FT232R USB UART", "",
        "", "", "", "", ""},
       {{1, 1}, {2, 0}}},
      {"one UART, an admin's link at ttyS4, one more adapter",
       [](FakeRoot& r, const auto& p) {
         r.Uart(0, p[0]->slave());
         for (int n = 1; n < 4; ++n) r.Placeholder(n, p[3]->slave());
         r.Adapter("ttyUSB0", p[1]->slave(), "usb-0:1:1.0", "FT232R USB UART");
         r.AdminLink(4, "ttyUSB0");
         r.Adapter("ttyACM0", p[2]->slave(), "usb-0:3:1.0", "Pico");
       },
       {"/dev/ttyS0: 16550A UART", "/dev/ttyACM0: Pico", "", "",
        "/dev/ttyS4 (link to /dev/ttyUSB0): FT232R USB UART", "", "", ""},
       {{1, 0}, {2, 2}, {5, 1}}},
      {"no udev: adapters by name, after those udev placed",
       [](FakeRoot& r, const auto& p) {
         r.Adapter("ttyUSB10", p[0]->slave(), "", "A");
         r.Adapter("ttyUSB2", p[1]->slave(), "", "B");
         r.Adapter("ttyACM0", p[2]->slave(), "usb-0:4:1.0", "C");
       },
       {"/dev/ttyACM0: C", "/dev/ttyUSB2: B", "/dev/ttyUSB10: A", "", "", "", "", ""},
       {{1, 2}, {2, 1}, {3, 0}}},
      {"dangling links stand for nothing",
       [](FakeRoot& r, const auto& p) {
         r.AdminLink(0, "ttyUSB7");  // an adapter that is not plugged in
         r.Adapter("ttyUSB0", p[0]->slave(), "usb-0:1:1.0", "FT232R USB UART");
         r.Unplug("ttyUSB0", "");  // its socket's link is left behind
         r.Adapter("ttyUSB1", p[1]->slave(), "usb-0:2:1.0", "FT231X USB UART");
       },
       {"/dev/ttyUSB1: FT231X USB UART", "", "", "", "", "", "", ""},
       {{1, 1}}},
  };
  for (const Machine& m : machines) {
    SCOPED_TRACE(m.name);
    std::vector<std::unique_ptr<Pty>> ptys;
    for (int i = 0; i < 4; ++i) ptys.push_back(std::make_unique<Pty>());
    FakeRoot root;
    m.build(root, ptys);

    // Finding them opens nothing: an open raises DTR and RTS on a real port.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& p : ptys) inotify_add_watch(watch, p->slave().c_str(), IN_OPEN);
    const auto ports = ComPorts(root.Root());
    char buf[4096];
    EXPECT_LT(read(watch, buf, sizeof buf), 0) << "a device was opened";
    close(watch);

    for (int i = 0; i < kComPorts; ++i) {
      SCOPED_TRACE("COM" + std::to_string(i + 1));
      const ComPort& port = ports[static_cast<size_t>(i)];
      EXPECT_EQ(port.number.Number(), i + 1);
      const std::string& want = m.expected[static_cast<size_t>(i)];
      EXPECT_EQ(port.description, want.empty() ? "no serial port" : want);
      EXPECT_EQ(port.path.empty(), want.empty());
    }
    for (const auto& [com, pty] : m.opens) {
      const std::string& path = ports[static_cast<size_t>(com - 1)].path;
      struct stat a {
      }, b{};
      ASSERT_EQ(stat(path.c_str(), &a), 0) << path;
      ASSERT_EQ(stat(ptys[static_cast<size_t>(pty)]->slave().c_str(), &b), 0);
      EXPECT_EQ(a.st_rdev, b.st_rdev) << "COM" << com << " opens " << path;
    }
  }
}

// Whether `path` stands on the pty's device.
bool SameDevice(const std::string& path, const Pty& pty) {
  struct stat a {
  }, b{};
  return !path.empty() && stat(path.c_str(), &a) == 0 && stat(pty.slave().c_str(), &b) == 0 &&
         a.st_rdev == b.st_rdev;
}

// Tells whether any of the devices was opened since it was made.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<const Pty*>& ptys)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const Pty* p : ptys) inotify_add_watch(fd_, p->slave().c_str(), IN_OPEN);
  }
  ~OpenWatch() { close(fd_); }
  bool Opened() const {
    char buf[4096];
    return read(fd_, buf, sizeof buf) > 0;
  }

 private:
  int fd_;
};

// What "Start!" on COMn of the machine raises, the device chosen.
std::string OpenError(const FakeRoot& root, int n, int code = ENODEV) {
  try {
    ResolveComPort(ComPorts(root.Root())[static_cast<size_t>(n - 1)], root.Root());
  } catch (const SerialError& e) {
    EXPECT_EQ(e.code(), code);
    return e.what();
  }
  return "opened";
}

// Two adapters, the one in the lower socket pulled, replugged elsewhere; one
// without a serial number replugged and moved; a third one new: each keeps
// its number, and a number whose adapter is away opens nothing.
TEST(ComPorts, AnAdapterKeepsItsNumberAndAnAbsentOnesNumberOpensNothing) {
  Pty a, b, c;
  FakeRoot root;
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  root.Adapter("ttyUSB1", b.slave(), "usb-0:2:1.0", "CH340 serial converter");
  ComTable t = LookUpComPorts(root.Root());
  EXPECT_EQ(t.note, "");
  EXPECT_TRUE(SameDevice(t.ports[0].path, a));
  EXPECT_TRUE(SameDevice(t.ports[1].path, b));

  root.Unplug("ttyUSB0", "usb-0:1:1.0");
  t = LookUpComPorts(root.Root());
  EXPECT_TRUE(SameDevice(t.ports[1].path, b)) << "the other keeps its number";
  EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Absent);
  EXPECT_EQ(t.ports[0].path, "");
  EXPECT_EQ(t.ports[0].description, "FT232R USB UART A10K2LQ9, not plugged in");
  {
    const OpenWatch watch({&a, &b});
    EXPECT_EQ(OpenError(root, 1), "open COM1: FT232R USB UART A10K2LQ9, not plugged in");
    EXPECT_FALSE(watch.Opened()) << "the freed number opened a device";
  }

  // Back in another socket, named anew: it has a serial number, so COM1.
  root.Adapter("ttyUSB2", a.slave(), "usb-0:3:1.0", "FT232R USB UART", "A10K2LQ9");
  t = LookUpComPorts(root.Root());
  EXPECT_TRUE(SameDevice(t.ports[0].path, a));
  EXPECT_EQ(t.ports[0].description, "/dev/ttyUSB2: FT232R USB UART");

  // Without a serial number it is its socket's: replugged there, COM2.
  root.Unplug("ttyUSB1", "usb-0:2:1.0");
  root.Adapter("ttyUSB3", b.slave(), "usb-0:2:1.0", "CH340 serial converter");
  t = LookUpComPorts(root.Root());
  EXPECT_TRUE(SameDevice(t.ports[1].path, b));
  EXPECT_EQ(t.ports[1].path, root.ByPath("usb-0:2:1.0")) << "the socket's link is what is opened";

  // A third adapter takes the next free number.
  root.Adapter("ttyACM0", c.slave(), "usb-0:4:1.0", "Pico");
  t = LookUpComPorts(root.Root());
  EXPECT_TRUE(SameDevice(t.ports[2].path, c));

  // Moved to another socket, the one without a serial number is new there
  // (COM4); COM2 stays with the socket it had.
  root.Unplug("ttyUSB3", "usb-0:2:1.0");
  root.Adapter("ttyUSB4", b.slave(), "usb-0:5:1.0", "CH340 serial converter");
  t = LookUpComPorts(root.Root());
  EXPECT_TRUE(SameDevice(t.ports[3].path, b));
  EXPECT_EQ(t.ports[1].description, "CH340 serial converter, not plugged in");
  EXPECT_TRUE(SameDevice(t.ports[0].path, a));
  EXPECT_TRUE(SameDevice(t.ports[2].path, c));
  EXPECT_EQ(t.note, "");
}

// An adapter being pulled: the kernel takes its tty out of sysfs first, and
// udev its node and socket link a moment later. A look-up in between finds
// no adapter there, not a port known by its name alone that takes a number
// from an adapter seen longest ago.
TEST(ComPorts, AnAdapterHalfGoneIsNotANewOne) {
  Pty a, b;
  FakeRoot root;
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  root.Adapter("ttyUSB1", b.slave(), "usb-0:2:1.0", "FT232R USB UART", "B20K2LQ9");
  ASSERT_EQ(UsbSerialAdapters(root.Root()).size(), 2u);
  ASSERT_TRUE(SameDevice(LookUpComPorts(root.Root()).ports[1].path, b));
  std::filesystem::remove_all(root.Path("sys/class/tty/ttyUSB1"));
  const std::vector<SerialDevice> now = UsbSerialAdapters(root.Root());
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].serial, "A10K2LQ9");
  const ComTable t = LookUpComPorts(root.Root());
  EXPECT_TRUE(SameDevice(t.ports[0].path, a));
  EXPECT_EQ(t.ports[1].kind, ComPort::Kind::Absent) << t.ports[1].description;
  for (size_t n = 2; n < t.ports.size(); ++n)
    EXPECT_TRUE(t.ports[n].path.empty()) << "COM" << n + 1 << ": " << t.ports[n].description;
}

// Clones sharing a serial number are each known by it and their socket:
// twins remembered before (the first by its serial number, the second by
// its socket) keep their numbers, the file is brought to the one rule, and
// the twin back alone in its socket is still itself, the other's number
// standing empty.
TEST(ComPorts, TwinsAreEachKnownByTheirSocketAndKeepTheirNumbers) {
  Pty a, b;
  FakeRoot root;
  const std::string seen = "2026-12-13T09:30:00Z";
  std::ofstream(root.MemoryFile())
      << "COM3\tusb-0403:6001-A50285BI-if00-port0\tFT232R USB UART A50285BI\t" << seen << "\n"
      << "COM5\tpci-0000:00:14.0-usb-0:2:1.0-port0\tFT232R USB UART A50285BI\t" << seen << "\n";
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART", "A50285BI");
  root.Adapter("ttyUSB1", b.slave(), "usb-0:2:1.0", "FT232R USB UART", "A50285BI");
  ComTable t = LookUpComPorts(root.Root());
  EXPECT_EQ(t.note, "");
  EXPECT_TRUE(SameDevice(t.ports[2].path, a));
  EXPECT_TRUE(SameDevice(t.ports[4].path, b));
  for (const int i : {2, 4}) {
    EXPECT_EQ(t.ports[i].weak, kWeakTwin);
    EXPECT_NE(t.ports[i].identity.find("A50285BI-if00-port0@pci-0000:00:14.0-usb-0:"),
              std::string::npos)
        << t.ports[i].identity;
  }

  root.Unplug("ttyUSB0", "usb-0:1:1.0");
  root.Unplug("ttyUSB1", "usb-0:2:1.0");
  root.Adapter("ttyUSB2", b.slave(), "usb-0:2:1.0", "FT232R USB UART", "A50285BI");
  t = LookUpComPorts(root.Root());
  EXPECT_TRUE(SameDevice(t.ports[4].path, b)) << "alone, still the twin of socket 2";
  EXPECT_EQ(t.ports[2].kind, ComPort::Kind::Absent);
  EXPECT_EQ(t.note, "");
}

// Eight adapters seen one after another, then a ninth: the one not seen for
// longest gives its number up, never one that is plugged in; with all eight
// numbers held by adapters present, a ninth gets none.
TEST(ComPorts, WhenAllEightAreTakenTheAdapterUnseenLongestGivesItsNumberUp) {
  FakeRoot root;
  ComLookup at;
  const auto name = [](int i) { return "ttyUSB" + std::to_string(i); };
  const auto socket = [](int i) { return "usb-0:" + std::to_string(i + 1) + ":1.0"; };
  const auto plug = [&](int i) {
    root.Adapter(name(i), "/dev/null", socket(i), "FT232R USB UART", "S" + std::to_string(i));
  };
  const auto look = [&](std::int64_t now) {
    at.now = now;
    return LookUpComPorts(root.Root(), at);
  };
  for (int i = 0; i < 8; ++i) {
    plug(i);
    EXPECT_EQ(look(1000 + 100 * i).ports[static_cast<size_t>(i)].label,
              "FT232R USB UART S" + std::to_string(i));
    root.Unplug(name(i), socket(i));
  }
  plug(0);  // the first one is back: seen now, and present
  look(5000);
  plug(8);
  ComTable t = look(5100);
  EXPECT_EQ(t.ports[0].label, "FT232R USB UART S0");
  EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Adapter);
  EXPECT_EQ(t.ports[1].label, "FT232R USB UART S8") << "S1 was unseen longest";
  EXPECT_EQ(t.ports[1].kind, ComPort::Kind::Adapter);
  for (int i = 2; i < 8; ++i)
    EXPECT_EQ(t.ports[static_cast<size_t>(i)].label, "FT232R USB UART S" + std::to_string(i));

  for (int i = 2; i < 8; ++i) plug(i);  // all eight numbers are held by adapters present
  plug(1);
  t = look(5200);
  ASSERT_EQ(t.unnumbered.size(), 1u);
  EXPECT_EQ(t.unnumbered[0].serial, "S1");
  for (const ComPort& p : t.ports) EXPECT_EQ(p.kind, ComPort::Kind::Adapter) << p.number.Name();
}

// /dev/ttyS0 as the kernel's console: COM1 stands empty and says why, and
// its number is no adapter's; a device bound over the node's name is not
// the console.
TEST(ComPorts, TheSystemConsoleIsNotAPortToLoad) {
  Pty console, adapter, other;
  FakeRoot root;
  root.Uart(0, console.slave());
  root.Console("ttyS0");
  root.Adapter("ttyUSB0", adapter.slave(), "usb-0:1:1.0", "FT232R USB UART");
  ComTable t = LookUpComPorts(root.Root());
  EXPECT_EQ(t.ports[0].kind, ComPort::Kind::Console);
  EXPECT_EQ(t.ports[0].path, "");
  EXPECT_EQ(t.ports[0].description, "/dev/ttyS0: the system console, not a port to load");
  EXPECT_TRUE(SameDevice(t.ports[1].path, adapter));
  {
    const OpenWatch watch({&console, &adapter});
    EXPECT_EQ(OpenError(root, 1, EPERM),
              "open COM1: /dev/ttyS0 is the system console, not a port to load (to load a "
              "device through it, take console=ttyS0 off the kernel's command line, reboot, and "
              "stop its login prompt: systemctl stop serial-getty@ttyS0)");
    EXPECT_FALSE(watch.Opened());
  }
  root.AdminLink(0, other.slave());
  t = LookUpComPorts(root.Root());
  EXPECT_EQ(t.ports[0].kind, ComPort::Kind::OnBoard);
  EXPECT_TRUE(SameDevice(t.ports[0].path, other));
}

}  // namespace
}  // namespace molta

namespace molta {
namespace {

// The process is out of descriptors as the watch is made: neither its stop
// eventfd nor inotify can be had. Destroyed, it still ends, and soon.
TEST(ComWatchEnd, EndsWhenItsDescriptorsCouldNotBeMade) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build adds UndefinedBehaviorSanitizer, whose check of an
  // object's type opens a pipe: with no descriptor left that check fails by
  // itself and reports the watch's new thread as an object of the wrong type.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors of its own to check types";
#endif
  FakeRoot root;
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Every descriptor below the highest in use taken, and no more allowed.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  auto watch = std::make_unique<ComWatch>(root.Root(), ComLookup{}, nullptr);
  for (const int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &was);

  std::promise<void> ended;
  std::future<void> end = ended.get_future();
  // On a thread of its own, so that a hang fails the test rather than
  // holding it; the thread owns what it touches.
  std::thread([w = std::move(watch), done = std::move(ended)]() mutable {
    w.reset();
    done.set_value();
  }).detach();
  // It looks every 100 ms whether it is to end; a second is ample.
  ASSERT_EQ(end.wait_for(std::chrono::seconds(1)), std::future_status::ready)
      << "the watch's thread did not end";
}

}  // namespace
}  // namespace molta
