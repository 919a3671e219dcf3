// What molta-batch refuses: the real program, run with bad arguments, says
// why in one line, exits 2 and opens nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch.h"
#include "fake_root.h"
#include "kolmex_emulator.h"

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

Ran RunProgram(const std::vector<std::string>& args) {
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
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid = -1;
  Ran r;
  if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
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

  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "no PORT given (or --watch)"},
      {{"--frobnicate", pty}, "unknown option --frobnicate"},
      {{"-v", pty}, "unknown option -v"},
      {{pty, "/dev/null"}, "/dev/null: not a serial port (not a tty)"},
      {{pty, "/etc/hostname"}, "/etc/hostname: not a serial port (not a tty)"},
      {{pty, "/dev/no-such-port"}, "/dev/no-such-port: No such file or directory"},
      {{pty, pty}, pty + ": named twice"},
      {{pty, alias}, alias + ": the same port as " + pty},
      {{pty, "COM9"}, "COM9: COM ports are COM1 to COM8"},
      {{"--timeout", "0", pty}, "--timeout: bad number of seconds \"0\""},
      {{"--timeout", "-5", pty}, "--timeout: bad number of seconds \"-5\""},
      {{"--timeout", "soon", pty}, "--timeout: bad number of seconds \"soon\""},
      {{"--timeout=1e999", pty}, "--timeout: bad number of seconds \"1e999\""},
      {{"--timeout=", pty}, "--timeout: bad number of seconds \"\""},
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

TEST(BatchArguments, HelpAndVersion) {
  const Ran help = RunProgram({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kBatchUsage);
  const Ran version = RunProgram({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("molta-batch ", 0), 0u) << version.out;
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
    BatchOptions o;
    o.ports = c.ports;
    o.root = root.Root();
    EXPECT_EQ(CheckBatchPorts(o), c.why) << c.ports[0] << " " << c.ports[1 % c.ports.size()];
  }
}

}  // namespace
}  // namespace molta::test
