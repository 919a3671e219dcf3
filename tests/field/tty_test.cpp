// MOLTA's port on the kernel's own serial drivers (8250, ftdi_sio), run by
// the field bench inside its guest, on the devices named in FIELD_TTYS
// (comma-separated paths). What a pseudo-terminal cannot show: TIOCEXCL as
// the tty layer keeps it against another user, the lock against a second
// opener, and the modem lines after open, read from MOLTA's own descriptor
// (and, on a 16550A, from the UART's modem-control register itself).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vacomm.h"

namespace {

std::vector<std::string> Ports() {
  std::vector<std::string> ports;
  const char* list = std::getenv("FIELD_TTYS");
  std::stringstream in(list ? list : "");
  for (std::string p; std::getline(in, p, ',');)
    if (!p.empty()) ports.push_back(p);
  return ports;
}

// The errno of open() by an unprivileged member of the device's group in a
// child process (root passes TIOCEXCL), 0 when it opened.
int OpenAsAnotherUser(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return -1;
  const uid_t uid = nobody->pw_uid;
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t group = st.st_gid;
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0) ::_exit(254);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The descriptor this process holds on `path` (MOLTA's, found in
// /proc/self/fd): read without opening the device again, since every open
// raises DTR and RTS.
int HeldDescriptor(const std::string& path) {
  const auto want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == want)
      return std::stoi(e.path().filename().string());
  }
  return -1;
}

// The 16550A's modem-control register (base + 4) read through /dev/port;
// -1 for a port that is no legacy I/O UART.
int ModemControlRegister(const std::string& path) {
  const std::string name = std::filesystem::canonical(path).filename();
  std::ifstream portFile("/sys/class/tty/" + name + "/port");
  std::string base;
  if (!(portFile >> base) || name.rfind("ttyS", 0) != 0) return -1;
  const int fd = ::open("/dev/port", O_RDONLY);
  if (fd < 0) return -1;
  unsigned char mcr = 0;
  const ssize_t n = ::pread(fd, &mcr, 1, std::stol(base, nullptr, 16) + 4);
  ::close(fd);
  return n == 1 ? mcr : -1;
}

class RealTty : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(GetParam())) << GetParam(); }
  molta::TVaComm port_;
};

TEST_P(RealTty, OpenedExclusivelyAndGivenBackAtClose) {
  ASSERT_EQ(OpenAsAnotherUser(GetParam()), 0) << "the device does not open for its group";
  port_.Open(GetParam());
  EXPECT_EQ(OpenAsAnotherUser(GetParam()), EBUSY) << "TIOCEXCL not in force";
  {
    // A second opener that locks, as MOLTA does, is refused even as root.
    const int other = ::open(GetParam().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    int excl = 0;
    EXPECT_EQ(::ioctl(other, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    ::close(other);
  }
  port_.Close();
  EXPECT_EQ(OpenAsAnotherUser(GetParam()), 0) << "TIOCEXCL outlived the close";
  const int again = ::open(GetParam().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0) << "the lock outlived the close";
  ::close(again);
}

TEST_P(RealTty, LineSettingsAndModemLinesAfterOpen) {
  // A plain open() raises DTR and RTS: the pulse a board may reset on.
  {
    const int fd = ::open(GetParam().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int lines = 0;
    ASSERT_EQ(::ioctl(fd, TIOCMGET, &lines), 0);
    EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS) << "lines " << lines;
    ::close(fd);
  }
  port_.Open(GetParam());
  const int fd = HeldDescriptor(GetParam());
  ASSERT_GE(fd, 0) << "MOLTA's descriptor not found";
  int lines = -1;
  ASSERT_EQ(::ioctl(fd, TIOCMGET, &lines), 0);
  EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), 0) << "DTR/RTS still active after Open: " << lines;
  const int mcr = ModemControlRegister(GetParam());
  std::printf("%s after Open: TIOCMGET 0x%03x, modem-control register %s\n", GetParam().c_str(),
              lines, mcr >= 0 ? std::to_string(mcr).c_str() : "(none: not a legacy UART)");
  if (mcr >= 0) {
    EXPECT_EQ(mcr & 0x03, 0) << "the UART's MCR still drives DTR/RTS: " << mcr;
  }
  termios t{};
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B2400);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  // A speed change is taken by the driver and read back.
  port_.SetBaudrate(molta::br9600);
  ASSERT_EQ(::tcgetattr(fd, &t), 0);
  EXPECT_EQ(::cfgetospeed(&t), B9600);
  port_.Close();
}

INSTANTIATE_TEST_SUITE_P(Field, RealTty, ::testing::ValuesIn(Ports()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n = std::filesystem::path(p.param).filename();
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RealTty);

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
