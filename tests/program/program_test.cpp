// The real `molta` program, as installed: what it says with no display, its
// titles under a real X server with a window manager, and every way of
// closing it passing the exit guard. The tests that stream run the program
// in a mount namespace of its own whose /dev/ttyS0 (COM1) is a
// pseudo-terminal played by a slow loader here.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <mutex>
#include <thread>

#include "x11.h"

namespace molta::test {
namespace {

const QString kMolta = MOLTA_PROGRAM;
const std::string kTitle = "MOLTA - v. 1.3bp";

// A loader that answers the reset command's first "|" with "#" and then
// takes what comes at about 2400 bit/s and answers nothing: the stream runs
// for its full 24 seconds, unless the line is hung up.
class SlowLoader {
 public:
  SlowLoader() {
    char name[64];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    // The program must not hold the line's other end.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    slavePath = name;
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowLoader() {
    stop_ = true;
    thread_.join();
    HangUp();
    if (slave_ >= 0) close(slave_);
  }
  void HangUp() {
    std::lock_guard lock(mutex_);
    if (master_ >= 0) close(std::exchange(master_, -1));
  }
  bool WaitForStream(size_t characters, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (streamed < characters)
      if (t.elapsed() > timeoutMs)
        return false;
      else
        QThread::msleep(20);
    return true;
  }

  std::string slavePath;
  std::atomic<size_t> streamed{0};  // characters since the handshake

 private:
  void Run() {
    std::string seen;
    bool reset = false, answered = false;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mutex_);
      if (master_ < 0) continue;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) continue;
      char buf[24];
      const ssize_t n = read(master_, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (answered) {
          ++streamed;
          continue;
        }
        seen += buf[i];
        if (seen.size() > 6) seen.erase(0, seen.size() - 6);
        reset |= seen == "RESET\r";
        if (reset && buf[i] == '|') {
          answered = true;
          (void)!write(master_, "#", 1);
        }
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::thread thread_;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ready) << "Xvfb and openbox did not start"; }
  // Starts molta; with `com1`, in a mount namespace whose /dev/ttyS0 is it.
  void Start(const std::string& com1 = {}) {
    molta_.setProcessEnvironment(x_.Environment());
    if (com1.empty()) {
      molta_.start(kMolta, {});
    } else {
      molta_.start("unshare", {"--mount", "--propagation", "private", "--", "sh", "-c",
                               "mount --bind \"$0\" /dev/ttyS0 && exec \"$1\"",
                               QString::fromStdString(com1), kMolta});
    }
    ASSERT_TRUE(molta_.waitForStarted(5000));
    window_ = x_.WaitForWindow(kTitle);
    ASSERT_NE(window_, 0u) << "no window titled " << kTitle;
  }
  bool Ended(int timeoutMs = 5000) {
    return molta_.waitForFinished(timeoutMs) && molta_.exitStatus() == QProcess::NormalExit &&
           molta_.exitCode() == 0;
  }
  bool StillRunning() { return !molta_.waitForFinished(300); }
  void TearDown() override {
    if (molta_.state() != QProcess::NotRunning) {
      molta_.kill();
      molta_.waitForFinished(3000);
    }
  }
  // Streaming needs COM1 to be ours: root, and a /dev/ttyS0 to cover.
  static bool CanCoverCom1() { return geteuid() == 0 && QFileInfo::exists("/dev/ttyS0"); }

  XServer x_;
  QProcess molta_;
  xcb_window_t window_ = 0;
};

TEST(ProgramWithoutDisplay, SaysSoInOneLineAndEndsWithStatusOne) {
  // A display number that no server holds.
  int free = 90;
  while (QFileInfo::exists(QString("/tmp/.X11-unix/X%1").arg(free))) ++free;
  for (const QString& display : {QString(), QString(":%1").arg(free)}) {
    SCOPED_TRACE(display.toStdString());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(var);
    if (!display.isEmpty()) env.insert("DISPLAY", display);
    QProcess molta;
    molta.setProcessEnvironment(env);
    molta.start(kMolta, {});
    ASSERT_TRUE(molta.waitForFinished(10000));
    EXPECT_EQ(molta.exitStatus(), QProcess::NormalExit) << "no abort, no core";
    EXPECT_EQ(molta.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(molta.readAllStandardError());
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.startsWith("molta: ")) << err.toStdString();
    EXPECT_TRUE(display.isEmpty() || err.contains(display)) << err.toStdString();
  }
}

// The window's title, its class (the application's name, "MOLTA", which the
// desktop entry's StartupWMClass names), and an idle program ending at once
// by the title bar's close and by Alt+F4.
TEST_F(Program, IdleProgramEndsByTheTitleBarCloseAndByAltF4) {
  for (const char* way : {"WM_DELETE_WINDOW", "Alt+F4"}) {
    SCOPED_TRACE(way);
    Start();
    EXPECT_EQ(x_.WmClass(window_), (std::vector<std::string>{"molta", "MOLTA"}));
    if (std::string(way) == "Alt+F4") {
      // On a busy machine the window manager may not have taken the new
      // window in hand when the first key comes: press again, a few times.
      bool ended = false;
      for (int press = 0; press < 3 && !ended; ++press) {
        ASSERT_TRUE(x_.Focus(window_));
        ASSERT_TRUE(x_.Keys("alt+F4"));
        ended = Ended(3000);
      }
      EXPECT_TRUE(ended) << molta_.readAllStandardError().toStdString();
    } else {
      x_.SendDeleteWindow(window_);
      EXPECT_TRUE(Ended()) << molta_.readAllStandardError().toStdString();
    }
  }
}

// During the stream both ways ask the question: No leaves the program
// running, Yes ends it at the next check point.
TEST_F(Program, DuringAStreamAltF4AndTheTitleBarCloseAsk) {
  if (!CanCoverCom1()) GTEST_SKIP() << "needs root and a /dev/ttyS0 to cover";
  SlowLoader loader;
  Start(loader.slavePath);
  ASSERT_TRUE(x_.Focus(window_));
  ASSERT_TRUE(x_.Keys("Return"));  // "Start!" on COM1
  ASSERT_TRUE(loader.WaitForStream(300, 10000));

  ASSERT_TRUE(x_.Keys("alt+F4"));
  ASSERT_NE(x_.WaitForWindow("Warning"), 0u) << "Alt+F4 asks";
  ASSERT_TRUE(x_.Keys("Escape"));
  ASSERT_TRUE(x_.Gone("Warning"));
  const size_t after = loader.streamed;
  EXPECT_TRUE(StillRunning());
  EXPECT_TRUE(loader.WaitForStream(after + 300, 10000)) << "the stream goes on";

  x_.SendDeleteWindow(window_);
  ASSERT_NE(x_.WaitForWindow("Warning"), 0u) << "the title bar's close asks";
  ASSERT_TRUE(x_.Keys("Return"));  // Yes
  EXPECT_TRUE(Ended());
  EXPECT_LT(loader.streamed, 57600u) << "ended before the stream did";
}

// An error that escapes a handler (the line hung up mid-stream) is reported
// in a box captioned with the application's name.
TEST_F(Program, AnErrorIsReportedInABoxCaptionedMOLTA) {
  if (!CanCoverCom1()) GTEST_SKIP() << "needs root and a /dev/ttyS0 to cover";
  SlowLoader loader;
  Start(loader.slavePath);
  ASSERT_TRUE(x_.Focus(window_));
  ASSERT_TRUE(x_.Keys("Return"));
  ASSERT_TRUE(loader.WaitForStream(100, 10000));
  loader.HangUp();
  EXPECT_NE(x_.WaitForWindow("MOLTA"), 0u);
}

}  // namespace
}  // namespace molta::test
