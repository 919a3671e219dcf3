// The kolmex-emulator program as the demo runs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolmex_emulator.h"
#include "line.h"

// Passed to posix_spawn so the program runs with the test's own environment.
extern char** environ;

namespace {

using kolmex_test::kWait;
using kolmex_test::Line;
using kolmex_test::PortHungUp;

// The program, its stdout on a pipe.
class Program {
 public:
  // Taking `args` by value lets data() hand out writable char pointers that stay valid until the
  // spawn; the path from KOLMEX_EMULATOR_PATH goes first as argv[0], and the nullptr ends argv as
  // exec requires.
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), KOLMEX_EMULATOR_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, but the dup2 action copies the write end
    // onto fd 1 without that flag, so only the child's stdout stays open on the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const int e = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent keeps only the read end; having closed its write end, a read returns 0 once the
    // child's stdout closes.
    out_ = fds[0];
    if (e != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  // A program not yet reaped by Wait (pid_ still positive) is killed and waited for, so no child
  // outlives the test.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of its stdout, without the newline; "" at end or timeout.
  std::string ReadLine() {
    // Bytes after a newline stay in buf_ for the next call: with "a\nb" buffered this returns "a"
    // and keeps "b".
    const auto end = std::chrono::steady_clock::now() + kWait;
    std::size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      // The 100 ms poll lets the deadline be checked even when the program writes nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[256];
      const ssize_t n = ::read(out_, b, sizeof b);
      // End of file or a read error ends the wait at once, with any partial line left in buf_.
      if (n <= 0) return "";
      buf_.append(b, static_cast<std::size_t>(n));
    }
    if (nl == std::string::npos) return "";
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }

  // Sends sig and returns the exit status (-1 if it did not exit normally).
  int Stop(int sig) {
    ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // The tests expect 0 after SIGTERM and 2 for a refused command line; death by a signal gives
    // -1 and fails those checks.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A folder for the link, removed at the end.
class TempDir {
 public:
  TempDir() {
    if (::mkdtemp(dir_) == nullptr) throw std::runtime_error("mkdtemp");
  }
  ~TempDir() { ::rmdir(dir_); }
  std::string Path(const char* name) const { return std::string(dir_) + "/" + name; }

 private:
  // mkdtemp rewrites the six X's in place; 24 bytes hold the 23 characters and the terminator.
  char dir_[24] = "/tmp/kolmex-test-XXXXXX";
};

// Three records of 5, 6 and 3 letters, 14 in all, each earning one "#".
const std::string kImage =
    "MLNKQ"
    "NZZZNK"
    "KKK";

// Resets the device at 2400 bit/s and wakes its loader as MOLTA does, until
// it answers.
void WakeTheLoader(Line& line) {
  // Written at the 2400 bit/s Line sets on opening, matching the "--speed 2400" the tests start
  // the program with.
  ASSERT_EQ(::write(line.fd(), "\rRESET\r", 7), 7);
  const auto end = std::chrono::steady_clock::now() + kWait;
  // One bar per pass, each followed by a wait of up to kWait for an answer, until the loader sends
  // anything.
  while (line.got().empty() && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(::write(line.fd(), "|", 1), 1);
    line.Await(1);
  }
  ASSERT_EQ(line.got(), "#");
}

void SendTheImage(Line& line) {
  const std::string text = "M" + kImage;
  ASSERT_EQ(::write(line.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string ImageLine(int n) {
  char line[80];
  // PRIx32 prints the uint32_t checksum portably; the count is kImage.size(), 14.
  std::snprintf(line, sizeof line, "image %d: %zu letters, crc32 0x%08" PRIx32, n, kImage.size(),
                kolmex::Emulator::Crc32(kImage));
  return line;
}

std::string LinkTarget(const std::string& link) {
  char buf[4096];
  // readlink does not terminate the buffer, so its length builds the string; a missing link gives
  // "".
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}


TEST(Program, PlaysTheDeviceOnItsLinkAndReportsEachImage) {
  TempDir dir;
  const std::string link = dir.Path("ttyS2");
  {
    Program emulator({"--speed", "2400", "--boot-ms", "0", "--link", link});
    const std::string path = emulator.ReadLine();
    // rfind at position 0 tests only whether the path starts with "/dev/pts/".
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(LinkTarget(link), path);

    Line line(link);
    WakeTheLoader(line);
    SendTheImage(line);
    // Await counts the handshake "#" already held in got(): 1 + 3 acks + 6 for "\r\nOK\r\n" = 10.
    EXPECT_EQ(line.Await(10), "####\r\nOK\r\n");
    EXPECT_EQ(emulator.ReadLine(), ImageLine(1));
    EXPECT_EQ(emulator.Stop(SIGTERM), 0);
  }
  struct stat st;
  // lstat looks at the link itself, not the terminal it pointed to.
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is removed at the end";
}

TEST(Program, ComesBackBehindItsLinkAfterAHangUp) {
  using namespace std::chrono_literals;
  constexpr auto kAway = 500ms;
  TempDir dir;
  const std::string link = dir.Path("ttyS2");
  {
    // "--come-back-after 0.5" is in seconds and matches kAway.
    Program emulator({"--speed", "2400", "--boot-ms", "0", "--hangup-after", "2",
                      "--come-back-after", "0.5", "--link", link});
    const std::string first = emulator.ReadLine();
    ASSERT_EQ(LinkTarget(link), first);

    Line line(link);
    WakeTheLoader(line);
    const auto hungUpAt = std::chrono::steady_clock::now();  // at the latest
    SendTheImage(line);
    ASSERT_TRUE(PortHungUp(line.fd()));
    struct stat st;
    EXPECT_NE(::stat(link.c_str(), &st), 0) << "the link must not open while the line is down";

    const std::string second = emulator.ReadLine();
    EXPECT_GE(std::chrono::steady_clock::now() - hungUpAt, kAway);
    ASSERT_EQ(second.rfind("/dev/pts/", 0), 0u) << second;
    EXPECT_EQ(LinkTarget(link), second);

    // A new device, in application mode and without the fault.
    Line again(link);
    // Waking the loader again needs a reset, so the returned device must be listening in
    // application mode.
    WakeTheLoader(again);
    SendTheImage(again);
    EXPECT_EQ(again.Await(10), "####\r\nOK\r\n");
    // The new device numbers its images from 1 again.
    EXPECT_EQ(emulator.ReadLine(), ImageLine(1));
    EXPECT_EQ(emulator.Stop(SIGTERM), 0);
  }
  struct stat st;
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is removed at the end";
}

// With the echo, each character comes back as the device reads it.
TEST(Program, ReadsAtThePaceAskedFor) {
  struct Case {
    std::vector<std::string> args;
    int written;  // bit/s set on the port
    int bps;      // the pace
  };
  const Case cases[] = {{{"--pace", "--speed", "1200"}, 1200, 1200},
                        {{"--pace-bps", "600"}, 2400, 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    args.push_back("--echo");
    Program emulator(args);
    Line line(emulator.ReadLine());
    line.SetSpeed(c.written);
    const std::string text(30, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(line.fd(), text.data(), text.size()), 30);
    EXPECT_EQ(line.Await(30).size(), 30u);
    // 30 characters of 10 bits are 300 bits: at least 0.25 s at 1200 bit/s and 0.5 s at 600.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::duration<double>(300.0 / c.bps));
  }
}

TEST(Program, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {{"--speed", "3000"},
                                                     {"--corrupt"},
                                                     {"--drop-ack", "x"},
                                                     {"--mute-after", "-1"},
                                                     {"--frobnicate"},
                                                     {"--pace-bps", "0"},
                                                     {"--stall-ms", "-5"},
                                                     {"--come-back-after", "1"},
                                                     {"--come-back-after", "soon", "--link", "x"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    Program p(args);
    // Each refused command line must end the program with status 2.
    EXPECT_EQ(p.Wait(), 2);
  }
}

}  // namespace
