// The device the operator chose, found again after a hang-up only when it
// is the same one: adapters moved between sockets and strangers put into
// theirs, pseudo-terminals whose numbers the kernel gives away, and the
// devices never to be loaded, on small machines of their own.
#include "device.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "fake_root.h"
#include "pty.h"
#include "vacomm.h"

namespace molta {
namespace {

using test::FakeRoot;
using test::Pty;

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
}

// Points `link` at `target` in one step, as a program's --link does: a new
// link, not the old one changed.
void Relink(const std::string& link, const std::string& target) {
  const std::string temp = link + ".new";
  std::filesystem::create_symlink(target, temp);
  std::filesystem::rename(temp, link);
}

// An adapter with a USB serial number, pulled: in its socket another one
// is not it; it is found in whatever socket it comes back to.
TEST(FoundAgain, AnAdapterByItsSerialNumberInAnySocketAndNeverAStrangerInItsOwn) {
  Pty a, b;
  FakeRoot root;
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const ResolvedDevice chosen = ResolvePath(root.Path("dev/ttyUSB0"), root.Root());
  EXPECT_EQ(chosen.kind, ResolvedDevice::Kind::Adapter);
  EXPECT_EQ(chosen.label, "FT232R USB UART A10K2LQ9");
  EXPECT_EQ(chosen.open, root.ByPath("usb-0:1:1.0"));

  const FoundAgain still = FindAgain(chosen, root.Root());
  ASSERT_TRUE(still.device) << "plugged in all along";
  EXPECT_EQ(still.device->rdev, DeviceOf(a.slave()));

  root.Unplug("ttyUSB0", "usb-0:1:1.0");
  EXPECT_EQ(FindAgain(chosen, root.Root()).waiting,
            "waiting for FT232R USB UART A10K2LQ9; it is not plugged in");

  root.Adapter("ttyUSB1", b.slave(), "usb-0:1:1.0", "FT232R USB UART", "B20Q7PX1");
  const FoundAgain stranger = FindAgain(chosen, root.Root());
  EXPECT_FALSE(stranger.device);
  EXPECT_EQ(stranger.waiting,
            "waiting for FT232R USB UART A10K2LQ9; another adapter is in its socket");

  root.Adapter("ttyUSB2", a.slave(), "usb-0:3:1.0", "FT232R USB UART", "A10K2LQ9");
  const FoundAgain back = FindAgain(chosen, root.Root());
  ASSERT_TRUE(back.device) << back.waiting;
  EXPECT_EQ(back.device->open, root.ByPath("usb-0:3:1.0"));
  EXPECT_EQ(back.device->name, "/dev/ttyUSB2");
  EXPECT_EQ(back.device->rdev, DeviceOf(a.slave()));
}

// Adapters without serial numbers are known by their ids and socket: two of
// different makes swapped between sockets are neither of them found; each
// back in its own socket is.
TEST(FoundAgain, AdaptersWithoutSerialNumbersSwappedBetweenSocketsAreNotEachOther) {
  Pty a, b;
  FakeRoot root;
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART");
  root.Adapter("ttyACM0", b.slave(), "usb-0:2:1.0", "Pico");
  const ResolvedDevice first = ResolvePath(root.Path("dev/ttyUSB0"), root.Root());
  const ResolvedDevice second = ResolvePath(root.Path("dev/ttyACM0"), root.Root());

  root.Unplug("ttyUSB0", "usb-0:1:1.0");
  root.Unplug("ttyACM0", "usb-0:2:1.0");
  root.Adapter("ttyUSB1", a.slave(), "usb-0:2:1.0", "FT232R USB UART");
  root.Adapter("ttyACM1", b.slave(), "usb-0:1:1.0", "Pico");
  for (const ResolvedDevice* d : {&first, &second}) {
    const FoundAgain f = FindAgain(*d, root.Root());
    EXPECT_FALSE(f.device) << d->label;
    EXPECT_EQ(f.waiting, "waiting for " + d->label + "; another adapter is in its socket");
  }

  root.Unplug("ttyUSB1", "usb-0:2:1.0");
  root.Unplug("ttyACM1", "usb-0:1:1.0");
  root.Adapter("ttyUSB2", a.slave(), "usb-0:1:1.0", "FT232R USB UART");
  root.Adapter("ttyACM2", b.slave(), "usb-0:2:1.0", "Pico");
  const FoundAgain f = FindAgain(first, root.Root()), s = FindAgain(second, root.Root());
  ASSERT_TRUE(f.device && s.device);
  EXPECT_EQ(f.device->rdev, DeviceOf(a.slave()));
  EXPECT_EQ(s.device->rdev, DeviceOf(b.slave()));
}

// A pseudo-terminal's number names the next terminal anyone opens once its
// own has closed: it is reached again only through a link on the way to it
// that was made anew, never through the same old link or by its number.
TEST(FoundAgain, APseudoTerminalOnlyThroughALinkMadeAnew) {
  FakeRoot root;
  const std::string link = root.Path("kolmex"), outer = root.Path("dev/ttyS4");
  auto gone = std::make_unique<Pty>();
  std::filesystem::create_symlink(gone->slave(), link);
  std::filesystem::create_symlink(link, outer);  // an administrator's link to the program's

  struct Way {
    const char* name;
    std::string path;
  };
  const Way ways[] = {{"the program's link", link},
                      {"a link to the program's link", outer},
                      {"its number", gone->slave()}};
  std::vector<ResolvedDevice> chosen;
  for (const Way& w : ways) {
    chosen.push_back(ResolvePath(w.path, root.Root()));
    EXPECT_EQ(chosen.back().kind, ResolvedDevice::Kind::PseudoTerminal) << w.name;
  }

  // The device goes; another program's terminal may take its number.
  gone.reset();
  const Pty stranger;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    SCOPED_TRACE(ways[i].name);
    const FoundAgain f = FindAgain(chosen[i], root.Root());
    EXPECT_FALSE(f.device) << "reached " << f.device->open;
  }
  EXPECT_EQ(FindAgain(chosen[0], root.Root()).waiting,
            "waiting for " + link + " to lead to the device again");
  EXPECT_NE(FindAgain(chosen[2], root.Root()).waiting.find("never opened again by its number"),
            std::string::npos);

  // Back under a link of its own, made anew: reached by either link.
  const Pty back;
  Relink(link, back.slave());
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(ways[i].name);
    const FoundAgain f = FindAgain(chosen[i], root.Root());
    ASSERT_TRUE(f.device) << f.waiting;
    EXPECT_EQ(f.device->rdev, DeviceOf(back.slave()));
    // Found again, it is known by the links as they stand now: the same
    // link is no way back a second time.
    EXPECT_FALSE(FindAgain(*f.device, root.Root()).device);
  }
  EXPECT_FALSE(FindAgain(chosen[2], root.Root()).device);
}

// The console and the terminal the program runs in are refused whatever
// they are called: their node, a link to them, their device by another name.
TEST(Refused, TheConsoleAndTheProgramsOwnTerminalHoweverNamed) {
  Pty console;
  FakeRoot root;
  root.Uart(0, console.slave());
  root.Console("ttyS0");
  const std::string link = root.Path("serial-console");
  std::filesystem::create_symlink(root.Path("dev/ttyS0"), link);
  for (const std::string& path : {root.Path("dev/ttyS0"), link, console.slave()}) {
    SCOPED_TRACE(path);
    try {
      ResolvePath(path, root.Root());
      ADD_FAILURE() << "not refused";
    } catch (const SerialError& e) {
      EXPECT_EQ(e.code(), EPERM);
      EXPECT_EQ(std::string(e.what()),
                "open " + path +
                    ": the system console, not a port to load (to load a device through it, "
                    "take console=ttyS0 off the kernel's command line, reboot, and stop its login "
                    "prompt: systemctl stop serial-getty@ttyS0)");
    }
  }

  // A child whose controlling terminal and standard streams are a pty of
  // the test's: that pty is its own terminal, by any name.
  Pty own;
  const std::string ownLink = root.Path("own");
  std::filesystem::create_symlink(own.slave(), ownLink);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(own.slave().c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) _exit(3);
    for (int std = 0; std <= 2; ++std) ::dup2(fd, std);
    for (const std::string& path : {own.slave(), ownLink}) {
      try {
        ResolvePath(path, root.Root());
        _exit(1);
      } catch (const SerialError& e) {
        const std::string why = e.what();
        if (e.code() != EPERM || why.find(": the terminal ") == std::string::npos ||
            why.find(", not a port to load") == std::string::npos)
          _exit(2);
      }
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: refused for another reason, "
                                       "3: the pty did not become the child's terminal";
}

// Any other tty (an on-board UART) is its node with its device number: a
// link that comes to lead to another device is not followed to it.
TEST(FoundAgain, ANodeOnlyWhileItIsTheSameDevice) {
  FakeRoot root;
  // A UART node of the fake machine (never opened: only its number is
  // read), and an administrator's link to it.
  const std::string uart = root.Path("dev/ttyS1");
  if (!IsSerialDevice(4, 64)) GTEST_SKIP() << "this kernel has no serial port 4:64";
  if (::mknod(uart.c_str(), S_IFCHR | 0600, makedev(4, 64)) != 0)
    GTEST_SKIP() << "making a device node needs root: " << std::strerror(errno);
  const std::string link = root.Path("dev/ttyS4");
  std::filesystem::create_symlink(uart, link);
  const ResolvedDevice chosen = ResolvePath(link, root.Root());
  EXPECT_EQ(chosen.kind, ResolvedDevice::Kind::Node);
  ASSERT_TRUE(FindAgain(chosen, root.Root()).device);
  const Pty other;
  Relink(link, other.slave());
  const FoundAgain f = FindAgain(chosen, root.Root());
  EXPECT_FALSE(f.device);
  EXPECT_NE(f.waiting.find("another device is at " + link), std::string::npos) << f.waiting;
}

}  // namespace
}  // namespace molta
