// What molta-batch refuses: the real program, run with bad arguments, says
// why in one line, exits 2 and opens nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "fake_root.h"
#include "kolmex_emulator.h"
#include "ports.h"
#include "run.h"
#include "scoped_env.h"

extern char** environ;

namespace molta::test {
namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs molta-batch with `args`; `in` as its standard input, as the user
// `uid` when given (the test runs as root), with `files` as its limit of
// open files when given.
Ran RunProgram(const std::vector<std::string>& args, int in = -1, uid_t uid = 0,
               const rlimit* files = nullptr) {
  std::vector<std::string> argv = {MOLTA_BATCH_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  char outName[] = "/tmp/molta-batch-out-XXXXXX";
  char errName[] = "/tmp/molta-batch-err-XXXXXX";
  const int out = mkstemp(outName), err = mkstemp(errName);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid = -1;
  Ran r;
  if (uid != 0 || files) {
    pid = fork();
    if (pid == 0) {
      if (in >= 0) dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (files && setrlimit(RLIMIT_NOFILE, files) != 0) _exit(124);
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
      execve(cargv[0], cargv.data(), environ);
      _exit(126);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  } else if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  lseek(out, 0, SEEK_SET);
  lseek(err, 0, SEEK_SET);
  r.out = Slurp(out);
  r.err = Slurp(err);
  close(out);
  close(err);
  unlink(outName);
  unlink(errName);
  return r;
}

// The slave's line settings, to tell whether anyone opened it as a port
// (opening puts 2400 bit/s raw in force).
speed_t SpeedOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  tcgetattr(fd, &t);
  ::close(fd);
  return cfgetospeed(&t);
}
void SetSpeed(const std::string& path, speed_t s) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  tcgetattr(fd, &t);
  cfsetspeed(&t, s);
  tcsetattr(fd, TCSANOW, &t);
  ::close(fd);
}

TEST(BatchArguments, EachRefusalSaysWhyInOneLineAndOpensNothing) {
  kolmex::Options o;
  o.silent = true;
  kolmex::Emulator device(o);
  const std::string pty = device.SlavePath();
  char dir[] = "/tmp/molta-batch-args-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string alias = std::string(dir) + "/kolmex";
  std::filesystem::create_symlink(pty, alias);
  SetSpeed(pty, B9600);

  const std::string kName =
      ": name a serial device, such as /dev/ttyUSB0, or COM1..COM8 (molta-batch --list shows "
      "what each stands for)";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--frobnicate", pty}, "unknown option --frobnicate"},
      {{"-v", pty}, "unknown option -v"},
      {{pty, "/dev/null"}, "/dev/null: not a serial port (not a tty)" + kName},
      {{pty, "/etc/hostname"}, "/etc/hostname: not a serial port (not a tty)" + kName},
      {{pty, "/dev/no-such-port"}, "/dev/no-such-port: No such file or directory"},
      {{pty, pty}, pty + ": named twice"},
      {{pty, alias}, alias + ": the same port as " + pty},
      {{pty, "COM9"}, "COM9: COM ports are COM1 to COM8"},
      {{"--timeout", "0", pty}, "--timeout: bad number of seconds \"0\""},
      {{"--timeout", "-5", pty}, "--timeout: bad number of seconds \"-5\""},
      {{"--timeout", "soon", pty}, "--timeout: bad number of seconds \"soon\""},
      {{"--timeout=1e999", pty}, "--timeout: bad number of seconds \"1e999\""},
      {{"--timeout=", pty}, "--timeout: bad number of seconds \"\""},
      {{"--timeout", "0x10", pty}, "--timeout: bad number of seconds \"0x10\""},
      {{"--timeout", " 5", pty}, "--timeout: bad number of seconds \" 5\""},
      {{"--timeout", "1e3", pty}, "--timeout: bad number of seconds \"1e3\""},
      {{"--timeout", "+5", pty}, "--timeout: bad number of seconds \"+5\""},
      {{"--timeout", "inf", pty}, "--timeout: bad number of seconds \"inf\""},
      {{"--timeout", "1.2.3", pty}, "--timeout: bad number of seconds \"1.2.3\""},
      {{"--list", pty}, "--list takes no PORT"},
      {{"--list", "--watch"}, "--list, --forget and --watch go alone"},
      {{"--forget", "COM9"}, "--forget: COM ports are COM1 to COM8, not \"COM9\""},
      {{"--forget"}, "--forget needs a COM number"},
      {{pty, "--timeout"}, "--timeout needs a number of seconds"},
      {{"--watch", pty}, "--watch takes no PORT"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE("molta-batch" + shown);
    const Ran r = RunProgram(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "molta-batch: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Nobody opened the good port next to the bad ones, and the device heard nothing.
  EXPECT_EQ(SpeedOf(pty), static_cast<speed_t>(B9600));
  EXPECT_EQ(device.ReceivedCount(), 0u);
  std::filesystem::remove_all(dir);
}

// The kernel's console, by its node, a link to it or its device's other
// name, and the terminal molta-batch runs in: refused with the reason (and,
// for the console, how to free it), nothing opened.
TEST(BatchArguments, TheConsoleAndItsOwnTerminalAreRefusedHoweverNamed) {
  kolmex::Emulator console;
  FakeRoot root;
  root.Uart(0, console.SlavePath());
  root.Console("ttyS0");
  const std::string link = root.Path("console-link");
  std::filesystem::create_symlink(root.Path("dev/ttyS0"), link);
  for (const std::string& port :
       {std::string("COM1"), root.Path("dev/ttyS0"), link, console.SlavePath()}) {
    SCOPED_TRACE(port);
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* err = open_memstream(&buf, &len);
    batch::Options o;
    o.root = root.Root();
    o.ports = {port};
    o.err = err;
    EXPECT_EQ(batch::Run(o), 2);
    std::fclose(err);
    const std::string said(buf, len);
    std::free(buf);
    EXPECT_EQ(said.rfind("molta-batch: " + port + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("the system console, not a port to load (to load a device through it, "
                        "take console=ttyS0 off the kernel's command line"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(console.ReceivedCount(), 0u);

  kolmex::Emulator own;
  const int in = ::open(own.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(in, 0);
  const Ran r = RunProgram({own.SlavePath()}, in);
  ::close(in);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "molta-batch: " + own.SlavePath() +
                       ": the terminal molta-batch runs in, not a "
                       "port to load\n");
  EXPECT_EQ(own.ReceivedCount(), 0u);
}

// What can be told without opening a port, a missing permission and another
// program's lock, is refused at the start with the way out; nothing is
// opened, and no "port closed" is said of a port that never opened.
TEST(BatchArguments, APortItMayNotOpenOrThatIsHeldIsRefusedWithTheWayOut) {
  kolmex::Emulator a, b;
  // No permission: the node's mode leaves the user out (root gets past any
  // mode, so it runs molta-batch as nobody).
  ASSERT_EQ(::chmod(a.SlavePath().c_str(), 0), 0);
  const Ran denied = RunProgram({a.SlavePath()}, -1, ::geteuid() == 0 ? 65534 : 0);
  EXPECT_EQ(denied.status, 2);
  EXPECT_EQ(denied.err, "molta-batch: " + a.SlavePath() +
                            ": Permission denied. Add yourself to the dialout group and log in "
                            "again (sudo usermod -aG dialout $USER).\n");
  // Held by another program's lock: it is named.
  const int holder = ::open(b.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const Ran held = RunProgram({b.SlavePath()});
  ::close(holder);
  EXPECT_EQ(held.status, 2);
  char self[32] = {};
  std::ifstream("/proc/self/comm").getline(self, sizeof self);
  EXPECT_EQ(held.err, "molta-batch: " + b.SlavePath() +
                          ": Resource temporarily unavailable. "
                          "Another program holds the port: " +
                          self + " (pid " + std::to_string(::getpid()) + ").\n");
  for (const Ran* r : {&denied, &held}) EXPECT_EQ(r->err.find("port closed"), std::string::npos);
  EXPECT_EQ(a.ReceivedCount() + b.ReceivedCount(), 0u);
}

// More ports than the process may have descriptors for: where the hard
// limit allows, its own limit is raised and every port runs; where it does
// not, it is refused in one line with status 2 before any port is opened
// (nothing written to any, none left exclusive).
TEST(BatchArguments, MorePortsThanDescriptorsRaiseTheLimitOrAreRefused) {
  constexpr int kPorts = 20;
  struct Pair {
    int master = -1, slave = -1;
    std::string path;
  };
  std::vector<Pair> pairs(kPorts);
  std::vector<std::string> args = {"--timeout", "1"};
  for (Pair& p : pairs) {
    char name[64];
    ASSERT_EQ(::openpty(&p.master, &p.slave, name, nullptr, nullptr), 0);
    p.path = name;
    args.push_back(p.path);
  }
  const struct {
    rlim_t hard;
    int status;
    bool opened;
  } cases[] = {{64, 2, false}, {4096, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("hard limit " + std::to_string(c.hard));
    const rlimit files{64, c.hard};
    const Ran r = RunProgram(args, -1, 0, &files);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (!c.opened) {
      EXPECT_NE(r.err.find("20 ports need about"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    for (const Pair& p : pairs) {
      int written = 0, exclusive = 0;
      ASSERT_EQ(::ioctl(p.master, FIONREAD, &written), 0);
      EXPECT_EQ(written > 0, c.opened) << p.path;
      ASSERT_EQ(::ioctl(p.slave, TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 0) << p.path << " left exclusive";
      char drain[4096];
      for (int left = written; left > 0;) {
        const ssize_t n = ::read(p.master, drain, sizeof drain);
        if (n <= 0) break;
        left -= static_cast<int>(n);
      }
    }
  }
  for (const Pair& p : pairs) {
    ::close(p.master);
    ::close(p.slave);
  }
}

TEST(BatchArguments, HelpAndVersionLongAndShort) {
  // Nothing at all: what is missing, then the usage.
  const Ran bare = RunProgram({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, std::string("molta-batch: no PORT given (or --watch)\n") + batch::kUsage);
  EXPECT_EQ(bare.out, "");
  for (const char* flag : {"--help", "-h"}) {
    const Ran help = RunProgram({flag});
    EXPECT_EQ(help.status, 0) << flag;
    EXPECT_EQ(help.out, batch::kUsage) << flag;
  }
  for (const char* flag : {"--version", "-V"}) {
    const Ran version = RunProgram({flag});
    EXPECT_EQ(version.status, 0) << flag;
    EXPECT_EQ(version.out.rfind("molta-batch ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("its window says \"v. 1.3bp\""), std::string::npos) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << "one line";
  }
  // Plain decimal seconds are taken.
  for (const char* t : {"600", "0.5", "2."}) {
    const char* argv[] = {"molta-batch", "--timeout", t, "COM1"};
    const batch::Arguments a = batch::ParseArguments(4, argv);
    EXPECT_EQ(a.error, "") << t;
    EXPECT_GT(a.options.timeoutSeconds, 0) << t;
  }
}

// COM names mean what they mean in the window; a COM name and the path it
// stands for are one port.
TEST(BatchArguments, ComNamesAndTheirPathsAreOnePort) {
  kolmex::Emulator a, b;
  FakeRoot root;
  root.Uart(0, a.SlavePath());
  root.Adapter("ttyUSB0", b.SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
  const struct {
    std::vector<std::string> ports;
    std::string why;
  } cases[] = {
      {{"COM1", "com2"}, ""},
      {{"COM1", root.Path("dev/ttyS0")}, root.Path("dev/ttyS0") + ": the same port as COM1"},
      {{"COM1", a.SlavePath()}, a.SlavePath() + ": the same port as COM1"},
      {{b.SlavePath(), "COM2"}, "COM2: the same port as " + b.SlavePath()},
      {{"COM1", "Com1"}, "Com1: the same port as COM1"},
      {{"COM3"}, "COM3: no serial port at COM3"},
  };
  for (const auto& c : cases) {
    batch::Options o;
    o.ports = c.ports;
    o.root = root.Root();
    EXPECT_EQ(batch::CheckPorts(o.ports, o.root), c.why)
        << c.ports[0] << " " << c.ports[1 % c.ports.size()];
  }
}

// A COM name stands for its device once and for all: what is opened is the
// adapter's socket link (which follows it after a replug), also when the
// port is named by its node.
TEST(BatchArguments, EachPortIsResolvedOnceToItsDevicesWayIn) {
  kolmex::Emulator a, b;
  FakeRoot root;
  root.Uart(0, a.SlavePath());
  root.Adapter("ttyUSB0", b.SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
  std::vector<batch::PortTarget> t;
  ASSERT_EQ(batch::ResolvePorts({"COM1", "COM2"}, root.Root(), &t), "");
  EXPECT_EQ(t[0].device.open, root.Path("dev/ttyS0"));
  EXPECT_EQ(t[1].device.open, root.ByPath("usb-0:1:1.0"));
  EXPECT_EQ(t[1].device.name, "/dev/ttyUSB0");
  ASSERT_EQ(batch::ResolvePorts({root.Path("dev/ttyUSB0")}, root.Root(), &t), "");
  EXPECT_EQ(t[0].device.open, root.ByPath("usb-0:1:1.0"));
}

// --list as a script reads it (the first four fields are words, the fifth
// the rest of the line) and --forget: an adapter pulled keeps its number,
// shown as absent, until it is forgotten.
TEST(BatchArguments, ListShowsEachComNumberAndForgetFreesOne) {
  kolmex::Emulator uart, x, y;
  FakeRoot root;
  root.Uart(0, uart.SlavePath());
  root.Adapter("ttyUSB0", x.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  root.Adapter("ttyUSB1", y.SlavePath(), "usb-0:2:1.0", "CH340 serial converter");
  const auto run = [&](bool json, int forget) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    batch::Options o;
    o.root = root.Root();
    o.list = forget == 0;
    if (forget != 0) o.forget = ComNumber::Of(forget);
    o.json = json;
    o.out = out;
    o.err = out;
    const int status = batch::Run(o);
    std::fclose(out);
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(std::string(buf, len));
    std::free(buf);
    for (std::string line; std::getline(in, line);) {
      if (json) {
        rows.push_back({line});
        continue;
      }
      std::istringstream words(line);
      std::vector<std::string> row(5);
      words >> row[0] >> row[1] >> row[2] >> row[3];
      std::getline(words >> std::ws, row[4]);
      rows.push_back(row);
    }
    EXPECT_EQ(status, 0);
    return rows;
  };
  auto rows = run(false, 0);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"COM1", "/dev/ttyS0", "on-board", "-", "16550A UART"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"COM2", "/dev/ttyUSB0", "present",
                                               "usb-0403:6001-A10K2LQ9-if00-port0",
                                               "FT232R USB UART A10K2LQ9"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"COM3", "/dev/ttyUSB1", "present",
                                               "pci-0000:00:14.0-usb-0:2:1.0-port0",
                                               "CH340 serial converter (known by its socket: it "
                                               "has no USB serial number)"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"COM4", "-", "free", "-", "no serial port"}));
  EXPECT_EQ(rows[8][0], "#");

  root.Unplug("ttyUSB0", "usb-0:1:1.0");
  rows = run(false, 0);
  EXPECT_EQ(rows[1][1], "-");
  EXPECT_EQ(rows[1][2], "absent");
  EXPECT_EQ(rows[1][4].rfind("FT232R USB UART A10K2LQ9, last seen ", 0), 0u) << rows[1][4];
  const QJsonObject com2 =
      QJsonDocument::fromJson(QByteArray::fromStdString(run(true, 0)[1][0])).object();
  EXPECT_EQ(com2["com"].toString(), "COM2");
  EXPECT_EQ(com2["state"].toString(), "absent");
  EXPECT_EQ(com2["adapter"].toString(), "usb-0403:6001-A10K2LQ9-if00-port0");

  EXPECT_EQ(run(false, 2)[0][0], "COM2");  // "COM2 forgotten"
  rows = run(false, 0);
  EXPECT_EQ(rows[1][2], "free");
  EXPECT_EQ(rows[2][2], "present") << "the others keep theirs";
}

// --list where the numbers cannot be kept (no package folder, and a job with
// neither HOME nor XDG_STATE_HOME): the table as it would be, what is wrong,
// and a status a script can tell from a kept table by.
TEST(BatchArguments, ListSaysWhenTheNumbersAreNotKept) {
  kolmex::Emulator x;
  FakeRoot root;
  std::filesystem::remove_all(root.Path("var/lib/molta"));
  root.Adapter("ttyUSB0", x.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
  const ScopedEnv state("XDG_STATE_HOME", nullptr), home("HOME", nullptr);
  char *out = nullptr, *err = nullptr;
  size_t outLen = 0, errLen = 0;
  std::FILE* o = open_memstream(&out, &outLen);
  std::FILE* e = open_memstream(&err, &errLen);
  batch::Options options;
  options.root = root.Root();
  options.list = true;
  options.out = o;
  options.err = e;
  EXPECT_EQ(batch::Run(options), 1);
  std::fclose(o);
  std::fclose(e);
  const std::string printed(out, outLen), said(err, errLen);
  std::free(out);
  std::free(err);
  EXPECT_EQ(printed.rfind("COM1  /dev/ttyUSB0  present", 0), 0u) << printed;
  EXPECT_NE(printed.find("# adapters' COM numbers are not kept\n"), std::string::npos) << printed;
  EXPECT_NE(said.find("COM numbers are not kept: " + root.Path("var/lib/molta") + " is missing"),
            std::string::npos)
      << said;
  EXPECT_FALSE(std::filesystem::exists(root.Path("var/lib/molta")));
}

}  // namespace
}  // namespace molta::test
