// TVaComm against pseudo-terminal pairs: the real descriptor code, the real
// Qt event loop.
#include "vacomm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
    auto writeAndSleep = [&] {
      if (!first) return;
      first = false;
      ASSERT_TRUE(comm.PutChar('#'));
      ASSERT_TRUE(pty.Send("bc"));
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(pty.Send("d"));
      int waiting = 0;
      for (int i = 0; i < 500 && waiting < 3; ++i) {
        std::this_thread::sleep_for(1ms);  // the handler sleeps on anyway
        ioctl(look, FIONREAD, &waiting);
      }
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

// Nobody reads the line: the kernel buffer fills and the write gives up
// after a second in all, the port still usable.
TEST_F(SerialPort, WriteIntoAFullBufferGivesUpAfterASecond) {
  comm.Open(path);
  const std::string block(256 * 1024, 'z');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(comm.PutString(block));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  // The write was attempted, so a transmit-empty is owed all the same:
  // without it a stream would wait for ever for its next character.
  EXPECT_TRUE(RunUntil([&] { return TxEvents() >= 1; }));

  // Once the device reads, the port carries on and reports the output empty.
  pty.Receive(0, 50);
  while (!pty.Receive(0, 20).empty()) {
  }
  log.clear();
  ASSERT_TRUE(comm.PutChar('!'));
  EXPECT_TRUE(RunUntil([&] { return TxEvents() >= 1; }));
  EXPECT_EQ(pty.Receive(1), "!");
}

// --- The line's pace --------------------------------------------------------

// What the line cannot yet have sent is pending on every port, whatever the
// driver says: a pty, like a UART's FIFO, swallows it all at once.
TEST_F(SerialPort, OutputPendingCountsTheCharactersTimeOnTheWire) {
  comm.SetKeepPace(true);  // a pty is a line of no time otherwise
  comm.Open(path);
  comm.SetBaudrate(br1200);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(comm.PutString("RESET\r"));  // 6 x 10 bits at 1200: 50 ms
  EXPECT_GE(comm.OutputPending(), 5);
  std::chrono::steady_clock::duration pendingFor{};
  while (comm.OutputPending() > 0 && std::chrono::steady_clock::now() - t0 < 5s) {
    pendingFor = std::chrono::steady_clock::now() - t0;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(pendingFor, 48ms);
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

// The transmit buffer holds what a UART driver's does: a write beyond it
// waits for room, a second at most, so what is owed to the wire never
// exceeds 4,096 characters (17 s at 2400 bit/s).
TEST_F(SerialPort, AWriteBeyondTheBufferWaitsForRoom) {
  comm.SetKeepPace(true);
  comm.Open(path);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(comm.PutString(std::string(6000, '|')));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_LE(comm.OutputPending(), 4096);
  EXPECT_GE(comm.OutputPending(), 4096 - 30);
  // What went in is what a second at 2400 bit/s made room for.
  const size_t in = pty.Receive(0, 200).size();
  EXPECT_GE(in, 4096u + 200);
  EXPECT_LE(in, 4096u + 300);
  comm.Close();
}

// A handler that wrote nothing may ask for another transmit-empty: it comes
// right after the next received characters, in the same round, or when
// the time asked for is up.
TEST_F(SerialPort, TransmitEmptyAskedAgainComesAfterReceivedOrInTime) {
  comm.Open(path);
  int asked = 0;
  comm.OnTxEmpty = [&] {
    log.push_back("tx");
    if (asked-- > 0) comm.RaiseTxEmptyAgain(300);
  };
  asked = 1;
  ASSERT_TRUE(comm.PutChar('a'));
  ASSERT_TRUE(RunUntil([&] { return TxEvents() == 1; }));
  RunFor(50);
  EXPECT_EQ(TxEvents(), 1) << "asked again, but came before anything was received";
  ASSERT_TRUE(pty.Send("#"));
  ASSERT_TRUE(RunUntil([&] { return TxEvents() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"tx", "rx:#", "tx"}));

  asked = 1;
  log.clear();
  ASSERT_TRUE(comm.PutChar('b'));
  ASSERT_TRUE(RunUntil([&] { return TxEvents() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil([&] { return TxEvents() == 2; }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_EQ(log, (std::vector<std::string>{"tx", "tx"}));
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

// A device that never stops talking must not hold the caller in ReadAll:
// it takes what had arrived when it was called.
TEST_F(SerialPort, ReadAllTakesWhatHadArrivedNotWhatKeepsComing) {
  comm.Open(path);
  std::atomic<bool> stop{false};
  std::thread babble([&] {
    const std::string chunk(512, 'x');
    while (!stop) {
      pollfd p{pty.master(), POLLOUT, 0};
      if (poll(&p, 1, 10) > 0) (void)!write(pty.master(), chunk.data(), chunk.size());
    }
  });
  size_t most = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(2ms);  // lets the line fill between reads
    most = std::max(most, comm.ReadAll().size());
  }
  stop = true;
  babble.join();
  // The line discipline holds 4 KB at most; the reader takes no more.
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, 4096u);
}

// The port's descriptor replaced, behind its back, by another; put back
// when it goes.
class SwappedDescriptor {
 public:
  SwappedDescriptor(const std::string& device, int with) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) != device || ec) continue;
      fd_ = std::stoi(e.path().filename().string());
      copy_ = dup(fd_);
      dup2(with, fd_);
      return;
    }
  }
  ~SwappedDescriptor() {
    if (copy_ < 0) return;
    dup2(copy_, fd_);
    close(copy_);
  }
  bool ok() const { return copy_ >= 0; }

 private:
  int fd_ = -1, copy_ = -1;
};

// A write that fails for a reason other than the device going away still
// owes its transmit-empty: the stream must not wait for ever.
TEST_F(SerialPort, AWriteThatFailsStillOwesTransmitEmpty) {
  comm.Open(path);
  // A descriptor whose writes fail with EINVAL and that is never readable.
  const int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(efd, 0);
  {
    SwappedDescriptor swapped(pty.slave(), efd);
    ASSERT_TRUE(swapped.ok());
    EXPECT_THROW(comm.PutChar('a'), SerialError);
    EXPECT_TRUE(RunUntil([&] { return TxEvents() == 1; }, 2000));
  }
  comm.Close();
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
