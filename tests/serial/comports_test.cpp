// Which device stands behind each COM number, on small machines of their own.
#include "comports.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_root.h"
#include "pty.h"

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

TEST(ComPorts, EachMachineGetsItsComNumbersInAStableOrder) {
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
         r.Unplug("ttyUSB0", "");    // its socket's link is left behind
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
      EXPECT_EQ(port.number, i + 1);
      const std::string& want = m.expected[static_cast<size_t>(i)];
      EXPECT_EQ(port.description, want.empty() ? "no serial port" : want);
      EXPECT_EQ(port.path.empty(), want.empty());
    }
    for (const auto& [com, pty] : m.opens) {
      const std::string& path = ports[static_cast<size_t>(com - 1)].path;
      struct stat a {}, b {};
      ASSERT_EQ(stat(path.c_str(), &a), 0) << path;
      ASSERT_EQ(stat(ptys[static_cast<size_t>(pty)]->slave().c_str(), &b), 0);
      EXPECT_EQ(a.st_rdev, b.st_rdev) << "COM" << com << " opens " << path;
    }
  }
}

// The same socket keeps its COM number when the kernel names the adapter
// anew after a replug, and an adapter plugged in later is found.
TEST(ComPorts, ReplugIntoTheSameSocketKeepsTheNumber) {
  Pty a, b;
  FakeRoot root;
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART");
  EXPECT_EQ(ComPorts(root.Root())[1].description, "no serial port");
  root.Adapter("ttyUSB1", b.slave(), "usb-0:2:1.0", "FT231X USB UART");
  auto ports = ComPorts(root.Root());
  EXPECT_EQ(ports[1].description, "/dev/ttyUSB1: FT231X USB UART");
  const std::string com2 = ports[1].path;

  root.Unplug("ttyUSB1", "usb-0:2:1.0");
  EXPECT_EQ(ComPorts(root.Root())[1].description, "no serial port");
  root.Adapter("ttyUSB2", b.slave(), "usb-0:2:1.0", "FT231X USB UART");
  ports = ComPorts(root.Root());
  EXPECT_EQ(ports[1].description, "/dev/ttyUSB2: FT231X USB UART");
  EXPECT_EQ(ports[1].path, com2) << "the socket's own link is what is opened";
}

}  // namespace
}  // namespace molta
