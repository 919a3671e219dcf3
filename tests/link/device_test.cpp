// The device the operator chose, found again after a hang-up only when it
// is the same one: adapters moved between sockets and strangers put into
// theirs, pseudo-terminals whose numbers the kernel gives away, and the
// devices never to be loaded, on small machines of their own.
#include "device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_port.h"
#include "fake_root.h"
#include "machine.h"
#include "open_watch.h"
#include "pty.h"
#include "tty.h"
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

// Waits (a second at most) until a terminal made now is born after `d` was
// chosen on the kernel's clock, which stamps a new terminal a tick late.
void PastTheChoice(const ResolvedDevice& d) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    if (now > d.terminal.chosenAt || std::chrono::steady_clock::now() > until) return;
    std::this_thread::yield();
  }
}

// Runs `body` in a child whose controlling terminal and standard streams
// are `own`: its exit status, or 3 when `own` did not become its terminal.
int AsTheTerminalOf(const Pty& own, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(own.slave().c_str(), O_RDWR);
    if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) _exit(3);
    for (int std = 0; std <= 2; ++std) ::dup2(fd, std);
    int code = 4;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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
  EXPECT_EQ(StillTheDevice(*back.device, root.Root()), "") << "moved, it is still itself";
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
    EXPECT_EQ(f.waiting, "waiting for " + d->label +
                             " in its socket (known by its socket: it has no USB serial number); "
                             "another adapter is in its socket");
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
  PastTheChoice(chosen[1]);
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

// A link removed and made again in place (as udev and many programs do): a
// file system may give it the old link's inode number (ext4 does, in the
// same folder), and it is still a link made anew.
TEST(FoundAgain, APseudoTerminalThroughALinkRemovedAndMadeAgainInPlace) {
  FakeRoot root;
  const std::string link = root.Path("kolmex");
  auto gone = std::make_unique<Pty>();
  std::filesystem::create_symlink(gone->slave(), link);
  const ResolvedDevice chosen = ResolvePath(link, root.Root());
  gone.reset();
  std::filesystem::remove(link);
  EXPECT_FALSE(FindAgain(chosen, root.Root()).device);

  PastTheChoice(chosen);
  const Pty back;
  std::filesystem::create_symlink(back.slave(), link);
  const FoundAgain f = FindAgain(chosen, root.Root());
  ASSERT_TRUE(f.device) << f.waiting;
  EXPECT_EQ(f.device->rdev, DeviceOf(back.slave()));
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
  EXPECT_EQ(AsTheTerminalOf(own,
                            [&] {
                              for (const std::string& path : {own.slave(), ownLink}) {
                                try {
                                  ResolvePath(path, root.Root());
                                  return 1;
                                } catch (const SerialError& e) {
                                  const std::string why = e.what();
                                  if (e.code() != EPERM ||
                                      why.find(": the terminal ") == std::string::npos ||
                                      why.find(", not a port to load") == std::string::npos)
                                    return 2;
                                }
                              }
                              return 0;
                            }),
            0)
      << "1: not refused, 2: refused for another reason, "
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

// Clones of one batch share a serial number: the one chosen in socket 2 is
// known by its socket, whether its twin is there at the choice or only the
// COM numbers' memory has seen the two together. Pulled, it is not its
// twin in socket 1; back in socket 2 it is found again.
TEST(FoundAgain, ATwinOnlyInItsOwnSocket) {
  const struct {
    const char* name;
    bool byCom;
    bool twinLeftBefore;  // the twin was seen with it, then pulled before the choice
  } cases[] = {
      {"by its path", false, false},
      {"by its COM number", true, false},
      {"alone, the memory having seen its twin", false, true},
  };
  const std::string serial = "A50285BI";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty one, two, back;
    FakeRoot root;
    root.Adapter("ttyUSB0", one.slave(), "usb-0:1:1.0", "FT232R USB UART", serial);
    root.Adapter("ttyUSB1", two.slave(), "usb-0:2:1.0", "FT232R USB UART", serial);
    const ComTable table = LookUpComPorts(root.Root());
    ASSERT_EQ(table.ports[1].name, "/dev/ttyUSB1");
    if (c.twinLeftBefore) root.Unplug("ttyUSB0", "usb-0:1:1.0");
    const ResolvedDevice chosen = c.byCom ? ResolveComPort(table.ports[1], root.Root())
                                          : ResolvePath(root.Path("dev/ttyUSB1"), root.Root());
    EXPECT_EQ(chosen.rdev, DeviceOf(two.slave()));
    EXPECT_EQ(chosen.Weak(), kWeakTwin);
    EXPECT_EQ(chosen.Identity(), table.ports[1].identity) << "one rule for the two";

    root.Unplug("ttyUSB1", "usb-0:2:1.0");
    // The twin where it was, or put back into another socket.
    if (c.twinLeftBefore)
      root.Adapter("ttyUSB0", one.slave(), "usb-0:3:1.0", "FT232R USB UART", serial);
    const FoundAgain pulled = FindAgain(chosen, root.Root());
    EXPECT_FALSE(pulled.device) << "reached " << pulled.device->name;
    EXPECT_EQ(pulled.waiting,
              "waiting for FT232R USB UART A50285BI in its socket (known by its socket: another "
              "adapter has the same USB serial number); another adapter with its serial number is "
              "plugged in elsewhere");

    root.Adapter("ttyUSB2", back.slave(), "usb-0:2:1.0", "FT232R USB UART", serial);
    const FoundAgain f = FindAgain(chosen, root.Root());
    ASSERT_TRUE(f.device) << f.waiting;
    EXPECT_EQ(f.device->rdev, DeviceOf(back.slave()));
    EXPECT_EQ(f.device->open, root.ByPath("usb-0:2:1.0"));
  }
}

// Serial numbers are kept byte for byte: one that differs by a trailing
// blank is another adapter, whichever of the two was chosen.
TEST(FoundAgain, SerialNumbersDifferingByATrailingBlankAreTwoAdapters) {
  const std::pair<std::string, std::string> cases[] = {{"A10K2LQ9", "A10K2LQ9 "},
                                                       {"A10K2LQ9 ", "A10K2LQ9"}};
  for (const auto& [chosenSerial, otherSerial] : cases) {
    SCOPED_TRACE("'" + chosenSerial + "'");
    Pty a, b;
    FakeRoot root;
    root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART", chosenSerial);
    const ResolvedDevice chosen = ResolvePath(root.Path("dev/ttyUSB0"), root.Root());
    EXPECT_EQ(chosen.Weak(), "");
    root.Unplug("ttyUSB0", "usb-0:1:1.0");
    root.Adapter("ttyUSB1", b.slave(), "usb-0:2:1.0", "FT232R USB UART", otherSerial);
    const FoundAgain f = FindAgain(chosen, root.Root());
    EXPECT_FALSE(f.device) << "reached " << f.device->name;
    EXPECT_EQ(f.waiting, "waiting for FT232R USB UART A10K2LQ9; it is not plugged in");
  }
}

// A link re-made after a hang-up is checked as the first choice was: to
// /dev/tty, /dev/console or the program's own terminal it leads nowhere,
// and the waiting text says why.
TEST(FoundAgain, APseudoTerminalNeverThroughALinkToATerminalNotToLoad) {
  FakeRoot root;
  const std::string link = root.Path("kolmex");
  for (const std::string target : {"/dev/tty", "/dev/console"}) {
    SCOPED_TRACE(target);
    std::filesystem::remove(link);
    auto gone = std::make_unique<Pty>();
    std::filesystem::create_symlink(gone->slave(), link);
    const ResolvedDevice chosen = ResolvePath(link, root.Root());
    gone.reset();
    Relink(link, target);
    const FoundAgain f = FindAgain(chosen, root.Root());
    EXPECT_FALSE(f.device);
    EXPECT_NE(f.waiting.find(target + " is the "), std::string::npos) << f.waiting;
    EXPECT_NE(f.waiting.find("not a port to load"), std::string::npos) << f.waiting;
  }

  // A child whose terminal is a pty of the test's: the link re-made to it.
  Pty own;
  std::filesystem::remove(link);
  auto gone = std::make_unique<Pty>();
  std::filesystem::create_symlink(gone->slave(), link);
  EXPECT_EQ(
      AsTheTerminalOf(own,
                      [&] {
                        const ResolvedDevice chosen = ResolvePath(link, root.Root());
                        gone->CloseMaster();
                        Relink(link, own.slave());
                        const FoundAgain f = FindAgain(chosen, root.Root());
                        if (f.device) return 1;
                        if (f.waiting.find(" is the terminal ") == std::string::npos ||
                            f.waiting.find(" runs in, not a port to load") == std::string::npos)
                          return 2;
                        return 0;
                      }),
      0)
      << "1: reached, 2: refused for another reason, "
         "3: the pty did not become the child's terminal, 4: raised";
}

// The terminal a pty's number names after a hang-up is anyone's: a static
// link to it, only touched, or a chain re-made to the same inner static
// link, does not reach it; nor does a link made anew to a terminal that was
// there before the choice.
TEST(FoundAgain, APseudoTerminalNotByANumberWhateverTheLinksBeforeIt) {
  FakeRoot root;
  const Pty before;  // another program's terminal, there all along
  auto gone = std::make_unique<Pty>();
  const std::string number = gone->slave();
  const std::string inner = root.Path("static"), outer = root.Path("outer"),
                    made = root.Path("made");
  std::filesystem::create_symlink(number, inner);
  std::filesystem::create_symlink(inner, outer);
  std::filesystem::create_symlink(number, made);
  const ResolvedDevice byInner = ResolvePath(inner, root.Root());
  const ResolvedDevice byOuter = ResolvePath(outer, root.Root());
  const ResolvedDevice byMade = ResolvePath(made, root.Root());

  // The kernel gives the number to the next terminal opened (the lowest
  // free one): open until a stranger has it.
  gone.reset();
  std::vector<std::unique_ptr<Pty>> strangers;
  while (strangers.size() < 16 && (strangers.empty() || strangers.back()->slave() != number))
    strangers.push_back(std::make_unique<Pty>());
  if (strangers.back()->slave() != number)
    GTEST_SKIP() << "another program took " << number << " first";

  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, inner.c_str(), now, AT_SYMLINK_NOFOLLOW), 0);
  Relink(outer, inner);
  Relink(made, before.slave());
  const struct {
    const char* name;
    const ResolvedDevice& chosen;
  } ways[] = {{"a static link, touched", byInner},
              {"a chain re-made to the same static link", byOuter},
              {"a link made anew to an older terminal", byMade}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    const FoundAgain f = FindAgain(w.chosen, root.Root());
    EXPECT_FALSE(f.device) << "reached " << f.device->label;
  }
  EXPECT_NE(FindAgain(byMade, root.Root()).waiting.find("a terminal that was there before"),
            std::string::npos);
}

// The open looks first, without opening for use: a path that leads to
// another device than the one chosen is not opened at all.
TEST(TtyOpen, AnotherDeviceAtThePathIsNeverOpened) {
  const Pty chosen, other;
  FakeRoot root;
  const std::string link = root.Path("port");
  std::filesystem::create_symlink(other.slave(), link);
  const test::OpenWatch opens({other.slave()});
  if (!opens.Unavailable().empty()) GTEST_SKIP() << opens.Unavailable();
  try {
    Tty::Open(link, link, DeviceOf(chosen.slave()), br2400);
    ADD_FAILURE() << "opened";
  } catch (const SerialError& e) {
    EXPECT_EQ(e.code(), ENODEV);
    EXPECT_EQ(std::string(e.what()), "open " + link + ": another device is there now");
  }
  EXPECT_FALSE(opens.Opened()) << "the other device was opened";
  Relink(link, chosen.slave());
  const Tty t = Tty::Open(link, link, DeviceOf(chosen.slave()), br2400);
  EXPECT_TRUE(static_cast<bool>(t));
}

// An adapter's device number goes to the next adapter plugged in: asked
// after the open, sysfs must still say it is the one chosen.
TEST(StillTheDevice, AnotherAdapterAtTheChosenOnesNumberIsNotIt) {
  const Pty a;
  FakeRoot root;
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const ResolvedDevice chosen = ResolvePath(root.Path("dev/ttyUSB0"), root.Root());
  EXPECT_EQ(StillTheDevice(chosen, root.Root()), "");
  root.Unplug("ttyUSB0", "usb-0:1:1.0");
  root.Adapter("ttyUSB0", a.slave(), "usb-0:1:1.0", "FT232R USB UART", "B20Q7PX1");
  EXPECT_EQ(StillTheDevice(chosen, root.Root()), "another adapter is at /dev/ttyUSB0 now");
}

// A reopen that finds its device but cannot open it says why: here the
// program holding its lock.
TEST(Reopen, RefusedByALockNamesTheHolder) {
  test::EnsureApp();
  FakeRoot root;
  const std::string link = root.Path("kolmex");
  auto first = std::make_unique<Pty>();
  std::filesystem::create_symlink(first->slave(), link);
  TVaComm comm;
  EnginePort port(
      comm, [&](ComNumber) { return ResolvePath(link, root.Root()); }, root.Root());
  std::vector<std::string> said;
  port.onWaiting = [&](const std::string& w) { said.push_back(w); };
  port.SetPortNum(1);
  port.Open();
  port.Close();

  first.reset();
  PastTheChoice(port.Chosen());
  const Pty back;
  Relink(link, back.slave());
  const int holder = ::open(back.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_THROW(port.Reopen(), SerialError);
  std::string self;
  std::getline(std::ifstream("/proc/self/comm"), self);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "waiting for pseudo-terminal " + back.slave() + "; it is held by " + self +
                         " (pid " + std::to_string(::getpid()) + ")");
  ::close(holder);
  port.Reopen();
  EXPECT_TRUE(comm.Active());
  port.Close();
}

}  // namespace
}  // namespace molta
