// TVaComm against pseudo-terminal pairs: the real descriptor code, the real
// Qt event loop.
#include "vacomm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "pump.h"

namespace molta {
namespace {

using namespace std::chrono_literals;
using test::PortDir;
using test::Pty;
using test::RunFor;
using test::RunUntil;

int OpenDescriptors() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// `n` characters, no run of which repeats within 26 * 26: what came out is
// told from where in the text it was cut.
std::string Pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i / 26 + i) % 26);
  return s;
}

// A port on a fresh pty, with handlers that log what they see. Every "rx"
// entry carries what ReadAll gave, as the engine's handler takes it all.
class SerialPort : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApp();
    path = dir.Link(0, pty.slave());
    // As fast as the pty goes; the tests of the kept pace switch it on.
    comm.SetKeepPace(false);
    comm.OnRxChar = [this](int count) {
      EXPECT_GT(count, 0);
      log.push_back("rx:" + comm.ReadAll());
    };
    comm.OnTxEmpty = [this] { log.push_back("tx"); };
  }

  std::string Received() const {
    std::string all;
    for (const auto& e : log)
      if (e.rfind("rx:", 0) == 0) all += e.substr(3);
    return all;
  }
  int TxEvents() const {
    int n = 0;
    for (const auto& e : log) n += e == "tx";
    return n;
  }

  Pty pty;
  PortDir dir;
  std::string path;  // a link to the pty, as a bridge's or a udev link leads to a port
  TVaComm comm;
  std::vector<std::string> log;
};

// --- Opening -------------------------------------------------------------

TEST_F(SerialPort, OpenPutsTheRawEightBitLineInForce) {
  // Start from a cooked line with everything Open must undo.
  termios t = pty.Settings();
  t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
  t.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP | INPCK | IGNPAR | PARMRK;
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_oflag |= OPOST | ONLCR;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &t), 0);
  const termios found = pty.Settings();  // what the pty kept of it

  comm.Open(path);
  ASSERT_TRUE(comm.Active());
  EXPECT_EQ(comm.Baudrate(), br2400);

  const termios s = pty.Settings();
  EXPECT_EQ(cfgetospeed(&s), B2400);
  EXPECT_EQ(cfgetispeed(&s), B2400);
  EXPECT_EQ(s.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(s.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(s.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  // INPCK too: a character with a framing error must reach the engine as
  // received, not as a NUL.
  EXPECT_EQ(s.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK |
                         INPCK | IGNPAR),
            0u);
  EXPECT_EQ(s.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(s.c_oflag & OPOST, 0u);
  EXPECT_EQ(s.c_cc[VMIN], 0);
  EXPECT_EQ(s.c_cc[VTIME], 0);

  // Every 8-bit value passes unchanged both ways: nothing translated,
  // stripped, echoed or taken as flow control.
  const std::string all = AllByteValues();
  ASSERT_TRUE(comm.PutString(all));
  EXPECT_EQ(pty.Receive(all.size()), all);
  ASSERT_TRUE(pty.Send(all));
  EXPECT_TRUE(RunUntil([&] { return Received().size() >= all.size(); }));
  EXPECT_EQ(Received(), all);
  EXPECT_EQ(pty.Receive(0, 50), "") << "the port echoed what it received";

  // Closed, the port is as it was found, as terminal programs leave it.
  comm.Close();
  const termios after = pty.Settings();
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
  EXPECT_EQ(after.c_cflag, found.c_cflag);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], 1);
  EXPECT_EQ(after.c_cc[VTIME], 5);
  EXPECT_EQ(cfgetospeed(&after), B9600);
}

TEST_F(SerialPort, SecondOpenOfTheSameDeviceFailsUntilClose) {
  comm.Open(path);
  TVaComm other;
  // Also as root, whom TIOCEXCL lets through.
  try {
    other.Open(path);
    FAIL() << "second open succeeded";
  } catch (const SerialError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(dir.Path(0)), std::string::npos) << msg;
    EXPECT_TRUE(msg.find(std::strerror(EWOULDBLOCK)) != std::string::npos ||
                msg.find(std::strerror(EBUSY)) != std::string::npos)
        << msg;
  }
  EXPECT_FALSE(other.Active());
  EXPECT_TRUE(comm.Active());
  EXPECT_THROW(comm.Open(path), SerialError) << "open while open";

  comm.Close();
  EXPECT_FALSE(comm.Active());
  other.Open(path);
  EXPECT_TRUE(other.Active());
  other.Close();

  // Close gives the exclusive mode back: a pty keeps it as long as the
  // pair lives, and it would shut out every user but root.
  if (geteuid() != 0) GTEST_SKIP() << "the check below needs root";
  ASSERT_EQ(chmod(pty.slave().c_str(), 0666), 0);
  comm.Open(path);
  comm.Close();
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "an unprivileged user could not open the device after Close";

  // Root gets past another program's exclusive mode; that program keeps it.
  const int holder = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
  comm.Open(path);
  comm.Close();
  int held = 0;
  EXPECT_EQ(ioctl(holder, TIOCGEXCL, &held), 0);
  EXPECT_EQ(held, 1) << "Close took another program's exclusive mode away";
  ioctl(holder, TIOCNXCL);
  close(holder);
}

TEST_F(SerialPort, FailedOpenLeavesThePortClosedAndReadyForAnother) {
  // A regular file is no terminal.
  const std::string plain = dir.Path(5) + ".txt";
  std::ofstream(plain) << "x";
  dir.Link(1, plain);
  // Another program holding the device.
  Pty held;
  dir.Link(2, held.slave());
  const int holder = open(held.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  struct Case {
    int portNum;
    const char* op;
    int err;
  };
  const Case cases[] = {
      {8, "open", ENOENT},      // no such device (port7 was never made)
      {2, "TIOCEXCL", ENOTTY},  // not a terminal
      {3, "flock", EWOULDBLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const int before = OpenDescriptors();
    try {
      comm.Open(dir.Path(c.portNum - 1));
      ADD_FAILURE() << "opened";
    } catch (const SerialError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(c.op) + " " + dir.Path(c.portNum - 1) + ": " + std::strerror(c.err));
    }
    EXPECT_FALSE(comm.Active());
    EXPECT_EQ(OpenDescriptors(), before) << "descriptor leaked";

    comm.Open(path);
    EXPECT_TRUE(comm.Active());
    ASSERT_TRUE(comm.PutChar('k'));
    EXPECT_EQ(pty.Receive(1), "k");
    comm.Close();
  }
  close(holder);
}

// --- Speed ---------------------------------------------------------------

TEST_F(SerialPort, SpeedChangeTakesEffectAtOnceAndDiscardsNothing) {
  comm.Open(path);
  ASSERT_TRUE(comm.PutString("before"));
  ASSERT_TRUE(pty.Send("in"));
  comm.SetBaudrate(br9600);
  EXPECT_EQ(comm.Baudrate(), br9600);
  termios s = pty.Settings();
  EXPECT_EQ(cfgetospeed(&s), B9600);
  EXPECT_EQ(cfgetispeed(&s), B9600);
  EXPECT_EQ(s.c_lflag & ICANON, 0u) << "speed change undid the raw line";
  ASSERT_TRUE(comm.PutString("after"));
  EXPECT_EQ(pty.Receive(11), "beforeafter");
  EXPECT_EQ(comm.ReadAll(), "in");

  // A speed chosen while closed is the one the next Open puts in force.
  comm.Close();
  comm.SetBaudrate(br1200);
  comm.Open(path);
  s = pty.Settings();
  EXPECT_EQ(cfgetospeed(&s), B1200);
}

// --- Reading -------------------------------------------------------------

TEST_F(SerialPort, ReadAllGivesEverythingReceivedInOrder) {
  comm.Open(path);
  EXPECT_EQ(comm.ReadAll(), "") << "nothing received yet";

  // More than any one buffer, from a device that writes while the UI
  // thread takes it.
  std::string sent;
  for (int i = 0; i < 20000; ++i) sent += static_cast<char>((i * 7 + i / 256) & 0xff);
  std::thread device([&] { EXPECT_TRUE(pty.Send(sent)); });
  EXPECT_TRUE(RunUntil([&] { return Received().size() >= sent.size(); }, 10000));
  device.join();
  RunFor(20);
  EXPECT_EQ(Received(), sent);

  ASSERT_TRUE(pty.Send("late"));
  comm.Close();
  EXPECT_EQ(comm.ReadAll(), "") << "read while closed";
}

// --- Events --------------------------------------------------------------

TEST_F(SerialPort, ReceivedComesBeforeTransmitEmptyInOneBatch) {
  // A second look at the same line, opened before the port takes it for
  // itself, shows when the character has crossed the pty.
  const int look = open(pty.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  comm.Open(path);
  ASSERT_TRUE(comm.PutChar('a'));
  ASSERT_TRUE(pty.Send("x"));
  // Both are pending before the loop runs at all.
  int waiting = 0;
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       waiting == 0 && std::chrono::steady_clock::now() < end;) {
    pollfd p{look, POLLIN, 0};
    poll(&p, 1, 100);
    ioctl(look, FIONREAD, &waiting);
  }
  close(look);
  ASSERT_EQ(waiting, 1);
  EXPECT_TRUE(RunUntil([&] { return log.size() >= 2; }));
  RunFor(50);
  EXPECT_EQ(log, (std::vector<std::string>{"rx:x", "tx"}));
}

TEST_F(SerialPort, WhatHappensDuringAHandlerComesInTheNextRoundOnce) {
  // The engine's handlers write, then sleep on the UI thread while the line
  // goes on: characters arrive and the output runs empty meanwhile.
  struct Case {
    const char* name;
    bool inRx;  // the handler that writes and sleeps
    std::string start;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // One of each kind in the round that ran the handler, the rest after.
      {"OnRxChar", true, "a", {"rx:a", "tx", "rx:bcd"}},
      // The last character of the stream, then the pause in which the last
      // acknowledgements arrive: they must be taken before the next
      // transmit-empty, or the engine counts them short.
      {"OnTxEmpty", false, "", {"tx", "rx:bcd", "tx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    bool first = true;
    // A second look at the line, to know when "d" has crossed the pty.
    const int look = open(pty.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(look, 0);
    // The handler sleeps on until `n` characters wait on the line (2 s at
    // most): it is the sleep the engine's handlers have.
    auto sleepUntilWaiting = [&](int n) {
      int waiting = 0;
      for (int i = 0; i < 2000 && waiting < n; ++i) {
        std::this_thread::sleep_for(1ms);
        ioctl(look, FIONREAD, &waiting);
      }
      EXPECT_GE(waiting, n);
    };
    auto writeAndSleep = [&] {
      if (!first) return;
      first = false;
      ASSERT_TRUE(comm.PutChar('#'));
      ASSERT_TRUE(pty.Send("bc"));
      sleepUntilWaiting(2);
      ASSERT_TRUE(pty.Send("d"));
      sleepUntilWaiting(3);
    };
    comm.OnRxChar = [&](int) {
      log.push_back("rx:" + comm.ReadAll());
      if (c.inRx) writeAndSleep();
    };
    comm.OnTxEmpty = [&] {
      log.push_back("tx");
      if (!c.inRx) writeAndSleep();
    };
    comm.Open(path);
    if (c.inRx) {
      ASSERT_TRUE(pty.Send(c.start));
    } else {
      ASSERT_TRUE(comm.PutChar('0'));
    }
    EXPECT_TRUE(RunUntil([&] { return log.size() >= c.expected.size(); }));
    RunFor(50);
    EXPECT_EQ(log, c.expected);
    comm.Close();
    close(look);
    pty.Receive(0, 20);
  }
}

TEST_F(SerialPort, NestedLoopInAHandlerHoldsBatchesWithoutSpinning) {
  comm.Open(path);
  int depth = 0;
  int maxDepth = 0;
  std::chrono::nanoseconds nestedCpu{};
  bool first = true;
  comm.OnRxChar = [&](int) {
    maxDepth = std::max(maxDepth, ++depth);
    log.push_back("rx:" + comm.ReadAll());
    if (first) {
      first = false;
      // As a modal error box would: waiting input and an owed
      // transmit-empty must neither re-enter us nor spin the loop.
      ASSERT_TRUE(comm.PutChar('#'));
      ASSERT_TRUE(pty.Send("b"));
      const auto cpu0 = test::ProcessCpu();
      RunFor(300);
      nestedCpu = test::ProcessCpu() - cpu0;
    }
    --depth;
  };
  ASSERT_TRUE(pty.Send("a"));
  EXPECT_TRUE(RunUntil([&] { return Received() == "ab" && TxEvents() == 1; }));
  RunFor(50);
  EXPECT_EQ(maxDepth, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"rx:a", "tx", "rx:b"}));
  EXPECT_LT(nestedCpu, 150ms) << "the nested loop spun";
}

TEST_F(SerialPort, CloseInsideAHandlerEndsEventsAndFreesThePort) {
  struct Case {
    const char* name;
    bool inRx;  // close in OnRxChar, else in OnTxEmpty
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"in OnRxChar", true, {"rx:x"}},  // the owed transmit-empty is dropped
      {"in OnTxEmpty", false, {"rx:x", "tx"}},
  };
  // A raw line, so that once the port is closed (and its settings put
  // back) the pty does not echo what the device sends.
  termios raw = pty.Settings();
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &raw), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    comm.OnRxChar = [&](int) {
      log.push_back("rx:" + comm.ReadAll());
      if (c.inRx) comm.Close();
    };
    comm.OnTxEmpty = [&] {
      log.push_back("tx");
      if (!c.inRx) comm.Close();
    };
    comm.Open(path);
    ASSERT_TRUE(comm.PutChar('a'));
    ASSERT_TRUE(pty.Send("x"));
    EXPECT_TRUE(RunUntil([&] { return !comm.Active(); }));
    pty.Send("more");  // the line goes on; nobody may hear it
    RunFor(100);
    EXPECT_EQ(log, c.expected);
    EXPECT_EQ(pty.Receive(1), "a") << "Close discarded output";

    // The pty pair keeps what the line sent meanwhile; take it away.
    comm.Open(path);
    EXPECT_EQ(comm.ReadAll(), "more");
    comm.Close();
  }
}

TEST_F(SerialPort, HandlerExceptionIsDroppedAndEventsGoOn) {
  comm.Open(path);
  bool thrown = false;
  comm.OnRxChar = [&](int) {
    log.push_back("rx:" + comm.ReadAll());
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("handler failed");
    }
  };
  ASSERT_TRUE(comm.PutChar('a'));
  ASSERT_TRUE(pty.Send("x"));
  EXPECT_TRUE(RunUntil([&] { return TxEvents() == 1; }))
      << "the transmit-empty owed when the handler threw was lost";
  ASSERT_TRUE(pty.Send("y"));
  EXPECT_TRUE(RunUntil([&] { return Received() == "xy"; }));
  EXPECT_EQ(log, (std::vector<std::string>{"rx:x", "tx", "rx:y"}));
}

// --- Writing -------------------------------------------------------------

// No write waits for room. Nobody reads the line: the kernel's buffer
// fills, and what it cannot take is refused at once, as a driver's
// non-blocking write refuses it; what went in is the text's beginning, in
// order. The transmit-empty owed comes only once the port takes the next
// character, so a stream's character is never the one refused: a stream
// that goes on to its next character whatever PutChar said loses nothing
// through a buffer that fills again and again.
TEST_F(SerialPort, WhatTheKernelCannotTakeIsRefusedAtOnce) {
  // A second look at the line, opened before the port takes it for itself:
  // it tells when the port's side of the pty is full (no POLLOUT).
  const int look = open(pty.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  comm.Open(path);
  const std::string block = Pattern(256 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(comm.PutString(block));
  // A write that waited would take a second at least.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "the write waited for room";
  const std::string in = pty.Receive(0, 100);
  ASSERT_FALSE(in.empty());
  ASSERT_LT(in.size(), block.size());
  EXPECT_TRUE(in == block.substr(0, in.size())) << "what went in is not the text's beginning";
  // The line taken away, the port takes the next character.
  EXPECT_TRUE(RunUntil([&] { return TxEvents() >= 1; }));
  ASSERT_TRUE(comm.PutChar('!'));
  EXPECT_EQ(pty.Receive(1), "!");

  // A stream five times what the pty holds, one character a
  // transmit-empty, to a device that reads a burst only once the program
  // has filled the line.
  const std::string stream = Pattern(100'000);
  std::size_t next = 0;
  std::atomic<bool> finished{false};
  std::vector<std::size_t> refused;
  comm.OnTxEmpty = [&] {
    if (next == stream.size()) return;
    if (!comm.PutChar(stream[next])) refused.push_back(next);
    ++next;  // whatever PutChar says, so that a refusal shows
    finished = next == stream.size();
  };
  std::string got;
  int fills = 0;
  std::atomic<bool> stop{false};
  std::thread device([&] {
    char buf[4096];
    while (!stop && got.size() < stream.size()) {
      pollfd full{look, POLLOUT, 0};
      if (!finished && poll(&full, 1, 0) >= 0 && (full.revents & POLLOUT)) {
        std::this_thread::sleep_for(1ms);  // the device is busy
        continue;
      }
      fills += !finished;
      pollfd p{pty.master(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(pty.master(), buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
  });
  comm.OnTxEmpty();
  EXPECT_TRUE(RunUntil([&] { return next == stream.size(); }, 60'000));
  stop = next < stream.size();
  device.join();
  close(look);
  EXPECT_GT(fills, 3) << "the line was not full often enough to show anything";
  EXPECT_TRUE(refused.empty()) << refused.size() << " stream characters refused, the first "
                               << refused.front();
  EXPECT_EQ(got.size(), stream.size());
  EXPECT_TRUE(got == stream) << "the stream came out changed";
}

// --- The line's pace --------------------------------------------------------

// What the line cannot yet have sent is pending on every port, whatever the
// driver says: a pty, like a UART's FIFO, swallows it all at once.
TEST_F(SerialPort, OutputPendingCountsTheCharactersTimeOnTheWire) {
  comm.SetKeepPace(true);  // a pty is a line of no time otherwise
  comm.Open(path);
  comm.SetBaudrate(br1200);
  // Each character 10 bits at 1200 bit/s. A busy machine may keep this
  // thread from looking for a while, so each look is held against what the
  // line can have sent by the time it was made, not against when it was
  // meant to be made.
  constexpr auto kChar = std::chrono::microseconds(8334);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(comm.PutString("RESET\r"));  // 6 characters: 50 ms
  const int first = comm.OutputPending();
  const auto sentBy = [&] {
    return static_cast<int>((std::chrono::steady_clock::now() - t0) / kChar);
  };
  EXPECT_GE(first, 5 - sentBy());  // the one on the wire may count as gone
  std::chrono::steady_clock::duration emptyAfter{};
  while (std::chrono::steady_clock::now() - t0 < 5s) {
    if (comm.OutputPending() == 0) {
      emptyAfter = std::chrono::steady_clock::now() - t0;
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(emptyAfter, 6 * kChar - 2ms) << "the line cannot have sent it all sooner";
  EXPECT_EQ(comm.OutputPending(), 0);
  EXPECT_EQ(pty.Receive(6), "RESET\r");
}

// With the pace kept, transmit-empty comes a FIFO at a time: characters
// back to back at one wake-up, then a wait while the line sends them.
TEST_F(SerialPort, KeptPaceHandsOverAFifoAtAWakeUp) {
  comm.SetKeepPace(true);
  std::vector<std::chrono::steady_clock::time_point> at;
  constexpr int kChars = 100;
  comm.OnTxEmpty = [&] {
    if (at.size() >= kChars) return;
    at.push_back(std::chrono::steady_clock::now());
    comm.PutChar('K');
  };
  comm.Open(path);
  ASSERT_TRUE(comm.PaceKept());
  comm.PutChar('M');
  ASSERT_TRUE(RunUntil([&] { return at.size() == kChars; }, 10000));
  // Wake-ups: events less than a millisecond apart belong to one.
  std::vector<int> bursts{1};
  for (size_t i = 1; i < at.size(); ++i) {
    if (at[i] - at[i - 1] < 1ms)
      ++bursts.back();
    else
      bursts.push_back(1);
  }
  EXPECT_LE(*std::max_element(bursts.begin(), bursts.end()), 16);
  EXPECT_GE(bursts.size(), static_cast<size_t>(kChars / 16)) << "more than a FIFO at a time";
  // 101 characters at 2400 bit/s (240 a second) cannot have left sooner.
  EXPECT_GE(at.back() - at.front(), (kChars - 16) * 1000ms / 240);
  EXPECT_EQ(pty.Receive(kChars + 1), "M" + std::string(kChars, 'K'));

  // Switched off, the same pty is a line of no time.
  comm.Close();
  comm.SetKeepPace(false);
  comm.Open(path);
  EXPECT_FALSE(comm.PaceKept());
}

// The transmit buffer holds what a UART driver's does, 4,096 characters: a
// write beyond it is refused at once, so what is owed to the wire never
// exceeds 17 s at 2400 bit/s. A babbling device that makes the program
// write its 28-character preamble for every "#" of a 4 KB read costs a
// refused write each, never a wait: one handler's work for one read is
// bounded, and the event loop turns between reads.
TEST_F(SerialPort, AWriteBeyondTheBufferIsRefusedAtOnce) {
  comm.SetKeepPace(true);
  comm.Open(path);
  const std::string text = Pattern(6000);
  EXPECT_FALSE(comm.PutString(text));
  EXPECT_LE(comm.OutputPending(), 4096);

  std::string babble;
  for (int i = 0; i < 2048; ++i) babble += "#x";
  int handled = 0;
  std::size_t mostRead = 0;
  int preambles = 0, refusedPreambles = 0;
  std::chrono::steady_clock::duration longest{};
  comm.OnRxChar = [&](int) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = comm.ReadAll();
    mostRead = std::max(mostRead, got.size());
    for (const char c : got) {
      if (c != '#') continue;
      ++preambles;
      refusedPreambles += !comm.PutString(std::string(28, '|'));
    }
    handled += static_cast<int>(got.size());
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
  };
  ASSERT_TRUE(pty.Send(babble));
  ASSERT_TRUE(RunUntil([&] { return handled == static_cast<int>(babble.size()); }, 10'000));
  EXPECT_EQ(preambles, 2048);
  // All but the few the line made room for meanwhile (one every 117 ms).
  EXPECT_GE(refusedPreambles, 2000) << "the buffer was full";
  EXPECT_LE(mostRead, static_cast<std::size_t>(4096)) << "one read, more than a line's worth";
  // A write that waited for room would take a character's time (4 ms) at
  // least, a thousand of them seconds.
  EXPECT_LT(longest, 1s) << "a handler waited on the line";

  // Room comes as the line sends: the next character goes behind the
  // buffer's worth of the text and what the line made room for since (a
  // preamble's "|"), and nothing of what was refused.
  bool put = false;
  ASSERT_TRUE(RunUntil([&] { return put || (put = comm.PutChar('!')); }, 5000));
  const std::string out = pty.ReceiveThrough('!');
  ASSERT_GE(out.size(), 4097u);
  EXPECT_TRUE(out.substr(0, 4096) == text.substr(0, 4096));
  EXPECT_EQ(out.substr(4096), std::string(out.size() - 4097, '|') + "!");
  comm.Close();
}

// A handler that wrote nothing may ask for another transmit-empty: it comes
// right after the next received characters, in the same round, or when
// the time asked for is up, and not before either. Whatever is owed comes
// in the round of the device's next character at the latest, so a byte of
// the device's own behind the rest is the barrier after which nothing more
// may come.
TEST_F(SerialPort, TransmitEmptyAskedAgainComesAfterReceivedOrInTime) {
  struct Case {
    const char* name;
    int withinMs;
    const char* device;  // sends this once the first transmit-empty is in
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Long before the time is up.
      {"after received", 60'000, "#", {"tx", "rx:#", "tx", "rx:."}},
      // Not a moment before the time is up.
      {"in time", 300, "", {"tx", "tx", "rx:."}},
  };
  comm.Open(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    bool ask = true;
    std::chrono::steady_clock::time_point askedAt, cameAt;
    comm.OnTxEmpty = [&] {
      log.push_back("tx");
      if (std::exchange(ask, false)) {
        askedAt = std::chrono::steady_clock::now();
        comm.RaiseTxEmptyAgain(c.withinMs);
      } else {
        cameAt = std::chrono::steady_clock::now();
      }
    };
    ASSERT_TRUE(comm.PutChar('a'));
    ASSERT_TRUE(RunUntil([&] { return TxEvents() == 1; }));
    ASSERT_TRUE(pty.Send(c.device));
    ASSERT_TRUE(RunUntil([&] { return TxEvents() == 2; }, 5000));
    // Any lower bound holds on a slow machine; a transmit-empty that came
    // at once would show here.
    if (c.withinMs < 1000) {
      EXPECT_GE(cameAt - askedAt, std::chrono::milliseconds(c.withinMs) - 5ms);
    }
    ASSERT_TRUE(pty.Send("."));
    ASSERT_TRUE(RunUntil([&] { return Received().find('.') != std::string::npos; }));
    EXPECT_EQ(log, c.expected);
  }
}

// --- Faults of the layer itself --------------------------------------------

// Exit with the port still open (a toolkit that lost its display calls
// exit()): the exclusive mode and the settings found are put back all the
// same, from a handler that must not walk what the runtime has destroyed
// (AddressSanitizer sees a use after free there).
TEST_F(SerialPort, ExitWithThePortOpenPutsItBack) {
  termios cooked = pty.Settings();
  cooked.c_lflag |= ICANON | ECHO;
  cfsetospeed(&cooked, B38400);
  cfsetispeed(&cooked, B38400);
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &cooked), 0);
  const int look = open(pty.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto* port = new TVaComm;  // never destroyed: exit() comes first
    port->SetKeepPace(false);
    try {
      port->Open(path);
    } catch (...) {
      _exit(3);
    }
    int held = 0;
    if (ioctl(look, TIOCGEXCL, &held) != 0 || !held) _exit(4);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  int held = 1;
  EXPECT_EQ(ioctl(look, TIOCGEXCL, &held), 0);
  EXPECT_EQ(held, 0) << "the exclusive mode outlived the process";
  const termios after = pty.Settings();
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_EQ(cfgetospeed(&after), B38400);
  close(look);
}

// A device that never stops talking must not hold the caller in ReadAll,
// nor make one handler take more than a line discipline's worth: ReadAll
// takes what FIONREAD counted at the call (n_tty counts 4 KB at most), not
// what more the kernel holds behind it, which a read would bring in as soon
// as the first was taken. The rest comes in later reads, in order.
TEST_F(SerialPort, ReadAllTakesWhatHadArrivedNotWhatKeepsComing) {
  const int look = open(pty.slave().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  comm.Open(path);
  // The device sends as much as the pty holds: its line discipline's 4 KB
  // and the kernel's buffer behind it.
  const std::string text = Pattern(256 * 1024);
  std::size_t sent = 0;
  for (ssize_t n; (n = write(pty.master(), text.data() + sent, text.size() - sent)) > 0;)
    sent += static_cast<std::size_t>(n);
  ASSERT_GT(sent, 2u * TVaComm::kReadMostChars) << "the pty holds too little to show anything";
  int counted = 0;
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       counted < TVaComm::kReadMostChars - 1 && std::chrono::steady_clock::now() < end;) {
    pollfd p{look, POLLIN, 0};
    poll(&p, 1, 10);
    ioctl(look, FIONREAD, &counted);
  }
  ASSERT_GE(counted, TVaComm::kReadMostChars - 1) << "the line discipline did not fill";

  std::string got = comm.ReadAll();
  EXPECT_GT(got.size(), 0u);
  EXPECT_LE(got.size(), static_cast<std::size_t>(TVaComm::kReadMostChars));
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       got.size() < sent && std::chrono::steady_clock::now() < end;) {
    pollfd p{look, POLLIN, 0};
    poll(&p, 1, 10);
    got += comm.ReadAll();
  }
  close(look);
  EXPECT_EQ(got.size(), sent);
  EXPECT_TRUE(got == text.substr(0, sent)) << "what was read came out changed";
}

// The descriptors the process holds, by number, with what each leads to.
std::vector<std::pair<int, std::string>> Descriptors() {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto to = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out.emplace_back(std::stoi(e.path().filename().string()), to.string());
  }
  return out;
}

// The first descriptor that leads to `to` and is not among `before`; -1 if none.
int NewDescriptor(const std::string& to,
                  const std::vector<std::pair<int, std::string>>& before = {}) {
  for (const auto& d : Descriptors())
    if (d.second == to && std::find(before.begin(), before.end(), d) == before.end())
      return d.first;
  return -1;
}

// A descriptor of the port's replaced, behind its back, by another; put back
// when it goes.
class SwappedDescriptor {
 public:
  SwappedDescriptor(int fd, int with) : fd_(fd) {
    if (fd_ < 0) return;
    copy_ = dup(fd_);
    dup2(with, fd_);
  }
  SwappedDescriptor(const std::string& device, int with)
      : SwappedDescriptor(NewDescriptor(device), with) {}
  ~SwappedDescriptor() {
    if (copy_ < 0) return;
    dup2(copy_, fd_);
    close(copy_);
  }
  bool ok() const { return copy_ >= 0; }

 private:
  int fd_ = -1, copy_ = -1;
};

// A write that fails for a reason other than the device going away (EPROTO
// from a dying USB link; here ENOTCONN, from a datagram socket that nobody
// connected: it counts what it has to read, as a tty does, never hangs up,
// and takes no write) is raised (a transmit-empty handler's, by the next
// write: its characters go at the end of the wake-up) and still owes
// its transmit-empty, so the stream does not wait for ever; its character
// takes its time on the line all the same (pump_test.cpp shows it on
// virtual time), and a write that keeps failing is a device lost: raised
// with the first failure's text, reported once, no core spent on it.
TEST_F(SerialPort, AWriteThatKeepsFailingIsALostDevice) {
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "a line of no time");
    comm.SetKeepPace(paced);
    comm.Open(path);
    std::vector<std::string> raised;
    comm.OnTxEmpty = [&] {
      log.push_back("tx");
      try {
        comm.PutChar('k');  // as a stream does at every transmit-empty
      } catch (const SerialError& e) {
        raised.push_back(e.what());
      }
    };
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    {
      SwappedDescriptor swapped(pty.slave(), sock);
      ASSERT_TRUE(swapped.ok());
      try {
        comm.PutChar('a');
        ADD_FAILURE() << "the write did not raise";
      } catch (const SerialError& e) {
        raised.push_back(e.what());
      }
      const auto cpu0 = test::ProcessCpu();
      EXPECT_TRUE(RunUntil([&] { return comm.Lost(); }, 5000)) << "never taken as lost";
      RunFor(500);
      EXPECT_LT(test::ProcessCpu() - cpu0, 200ms) << "a core spent on a failing write";
    }
    const std::string first = "write " + dir.Path(0) + ": " + std::strerror(ENOTCONN);
    EXPECT_EQ(comm.LostError(), first);
    // The first write, the next to meet the held characters' failure, and
    // the one that met the loss: the first failure's text each time.
    EXPECT_GE(raised.size(), 2u);
    EXPECT_LE(raised.size(), static_cast<std::size_t>(Pump::kLastingFailures));
    EXPECT_EQ(raised, std::vector<std::string>(raised.size(), first))
        << "one text for one fault, reported once";
    EXPECT_THROW(comm.PutChar('b'), SerialError);
    EXPECT_EQ(comm.OutputPending(), 0);
    comm.Close();
    close(sock);
    log.clear();
  }
}

// A timer that cannot be armed must not drop the wake-up it was for: the
// transmit-empty owed still comes, and a paced stream goes on.
TEST_F(SerialPort, ATimerThatCannotBeArmedLosesNoWakeUp) {
  const auto before = Descriptors();
  TVaComm port;
  const int timer = NewDescriptor("anon_inode:[timerfd]", before);
  ASSERT_GE(timer, 0);
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  // At the line's pace, so that the wake-ups are asked for at later times,
  // which the timerfd gives (one already due is the event loop's own).
  port.SetKeepPace(true);
  {
    SwappedDescriptor swapped(timer, efd);  // timerfd_settime fails: EINVAL
    ASSERT_TRUE(swapped.ok());
    int sent = 0;
    port.OnTxEmpty = [&] {
      if (sent < 40) port.PutChar(static_cast<char>('A' + sent++ % 26));
    };
    port.Open(path);
    port.OnTxEmpty();
    EXPECT_TRUE(RunUntil([&] { return sent == 40; }, 10'000)) << sent << " sent";
    EXPECT_EQ(pty.Receive(40).size(), 40u);
    port.Close();
  }
  close(efd);
}

// A speed change that fails part-way leaves the speed in force unknown:
// the next one is put in force, not taken for the one already there.
TEST_F(SerialPort, ASpeedChangeThatFailedIsPutRightByTheNext) {
  comm.Open(path);
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  // The line went to 9600 before the change failed (it read back wrong).
  termios t = pty.Settings();
  cfsetospeed(&t, B9600);
  cfsetispeed(&t, B9600);
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &t), 0);
  {
    SwappedDescriptor swapped(pty.slave(), efd);
    ASSERT_TRUE(swapped.ok());
    EXPECT_THROW(comm.SetBaudrate(br9600), SerialError);
  }
  close(efd);
  comm.SetBaudrate(br2400);
  t = pty.Settings();
  EXPECT_EQ(cfgetospeed(&t), B2400) << "the wake-up would go out at the hunted speed";
  comm.Close();
}

// --- A device that goes away ---------------------------------------------

TEST_F(SerialPort, HangUpStopsTheWatchingAndEveryLaterOperationRaisesOneError) {
  struct Case {
    const char* name;
    bool writeOwed;
    const char* failsFirst;  // an operation that finds the device gone before the loop does
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"write waiting for transmit-empty", true, nullptr, {"tx"}},
      {"nothing owed", false, nullptr, {}},
      {"owed, then a write fails", true, "write", {"tx"}},
      {"owed, then a read fails", true, "read", {"tx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty line;
    PortDir d;
    const std::string at = d.Link(0, line.slave());
    TVaComm port;
    std::vector<std::string> events;
    port.OnRxChar = [&](int) { events.push_back("rx:" + port.ReadAll()); };
    port.OnTxEmpty = [&] { events.push_back("tx"); };
    port.Open(at);
    if (c.writeOwed) {
      ASSERT_TRUE(port.PutChar('a'));
    }
    line.CloseMaster();  // the adapter is pulled out
    // A read right after the hang-up may see the line's end (an error) or
    // already a hung-up tty (nothing); a write always sees the error.
    std::string first;
    const std::string_view failsFirst = c.failsFirst ? c.failsFirst : "";
    try {
      if (failsFirst == "write") port.PutChar('b');
      if (failsFirst == "read") port.ReadAll();
    } catch (const SerialError& e) {
      first = e.what();
    }
    if (failsFirst == "write") {
      EXPECT_FALSE(first.empty()) << "the write did not raise";
    }

    const auto cpu0 = test::ProcessCpu();
    RunFor(1000);
    EXPECT_LT(test::ProcessCpu() - cpu0, 200ms) << "spinning on a dead line";
    EXPECT_EQ(events, c.expected);

    // One fault, one message: the operator is not shown a second error
    // for whatever handler meets the dead device next.
    // A hang-up the port saw for itself is named as a failed read.
    if (first.empty()) first = "read " + d.Path(0) + ": " + std::strerror(EIO);
    for (const auto& [op, call] : std::vector<std::pair<const char*, std::function<void()>>>{
             {"PutChar", [&] { port.PutChar('b'); }},
             {"ReadAll", [&] { port.ReadAll(); }},
             {"SetBaudrate", [&] { port.SetBaudrate(br9600); }}}) {
      try {
        call();
        ADD_FAILURE() << op << " succeeded";
      } catch (const SerialError& e) {
        EXPECT_EQ(std::string(e.what()), first) << op;
      }
    }
    EXPECT_EQ(port.OutputPending(), 0);
    EXPECT_TRUE(port.Active());
    port.Close();
    EXPECT_FALSE(port.Active());
    EXPECT_FALSE(port.PutChar('c'));
  }
}

}  // namespace
}  // namespace molta
