// The kolmex-emulator program as the demo runs it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kolmex_emulator.h"
#include "line.h"

extern char** environ;

namespace {

using kolmex_test::kWait;
using kolmex_test::Line;

// The program, its stdout on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), KOLMEX_EMULATOR_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const int e = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (e != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line of its stdout, without the newline; "" at end or timeout.
  std::string ReadLine() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    std::size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[256];
      const ssize_t n = ::read(out_, b, sizeof b);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

TEST(Program, PlaysTheDeviceOnItsLinkAndReportsEachImage) {
  char dir[] = "/tmp/kolmex-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/ttyS2";
  {
    Program emulator({"--speed", "2400", "--boot-ms", "0", "--link", link});
    const std::string path = emulator.ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    Line line(link);
    ASSERT_EQ(::write(line.fd(), "\rRESET\r", 7), 7);
    // Wake the loader as MOLTA does, until it answers.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (line.got().empty() && std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(::write(line.fd(), "|", 1), 1);
      line.Await(1);
    }
    const std::string image =
        "MLNKQ"
        "NZZZNK"
        "KKK";
    const std::string text = "M" + image;
    ASSERT_EQ(::write(line.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(line.Await(10), "####\r\nOK\r\n");

    char want[80];
    std::snprintf(want, sizeof want, "image 1: %zu letters, crc32 0x%08" PRIx32, image.size(),
                  kolmex::Emulator::Crc32(image));
    EXPECT_EQ(emulator.ReadLine(), want);
    EXPECT_EQ(emulator.Stop(SIGTERM), 0);
  }
  struct stat st;
  EXPECT_NE(::lstat(link.c_str(), &st), 0) << "the link is removed at the end";
  ::rmdir(dir);
}

TEST(Program, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> bad = {{"--speed", "3000"},
                                                     {"--corrupt"},
                                                     {"--drop-ack", "x"},
                                                     {"--mute-after", "-1"},
                                                     {"--frobnicate"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    Program p(args);
    EXPECT_EQ(p.Wait(), 2);
  }
}

}  // namespace
