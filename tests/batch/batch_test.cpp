// molta-batch end to end, in this process: the real lines (threads, TVaComm,
// engine) against emulated KOLMEXes on ptys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <utility>

#include "batch_rig.h"
#include "bridge.h"
#include "fake_root.h"
#include "line_settings.h"
#include "open_watch.h"
#include "vacomm.h"

namespace molta::test {
namespace {

using Kind = batch::Event::Kind;
using batch::Result;
using Clock = std::chrono::steady_clock;

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// --watch on a machine of its own.
struct Watching {
  Devices devices;
  FakeRoot root;
  BatchRun run{devices};
  Watching() {
    run.options.watch = true;
    run.options.root = root.Root();
  }
};

// Another program can take the port at once: nothing of the batch holds it.
bool PortFree(const std::string& path) {
  TVaComm comm;
  try {
    comm.Open(path);
  } catch (const std::exception& e) {
    ADD_FAILURE() << path << ": " << e.what();
    return false;
  }
  comm.Close();
  return true;
}

// Eight devices at different application speeds, two with a fault in their
// first attempt, all loaded at once; a ninth, silent, times out without
// holding up any of them.
TEST(Batch, EightAtOnceEachIntactAndASilentNinthTimesOut) {
  Devices devices;
  const int speeds[] = {2400, 9600, 1200, 4800, 9600, 2400, 1200, 4800};
  std::vector<kolmex::Emulator*> loaded;
  for (int i = 0; i < 8; ++i) {
    kolmex::Options o = QuickDevice(speeds[i]);
    if (i == 4) o.corruptLetter = 20000;  // "!" mid-stream: an error restart
    if (i == 5) o.dropAck = 3000;         // one "#" short at the end
    loaded.push_back(&devices.Add(o));
  }
  kolmex::Options silent = QuickDevice();
  silent.silent = true;
  kolmex::Emulator& mute = devices.Add(silent);

  BatchRun run(devices);
  run.options.json = true;
  for (kolmex::Emulator* e : loaded) run.options.ports.push_back(e->SlavePath());
  run.options.ports.push_back(mute.SlavePath());
  // Long enough for the slowest of the eight: hunts to 4800, and a dropped
  // ack's retry after a whole stream.
  run.options.timeoutSeconds = 60.0 * (kSlow == 1 ? 1 : 4);

  EXPECT_EQ(run.Run(), 1);

  for (int i = 0; i < 8; ++i) {
    const std::string port = loaded[i]->SlavePath();
    SCOPED_TRACE(port + " at " + std::to_string(speeds[i]));
    const auto done = run.Of(port, Kind::Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, Result::Ok);
    const auto statuses = run.Of(port, Kind::Status);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().text, "Upgrade OK");
    EXPECT_GE(done[0].acks, ExpectedAcks) << "the stream as it ended, not the emptied bar";
    EXPECT_TRUE(ImageIntact(*loaded[i]));
    EXPECT_EQ(run.Of(port, Kind::Progress).size() >= 10, true);
    if (i == 4 || i == 5) {
      bool restarted = false;
      for (const batch::Event& s : statuses)
        restarted |= s.text == "Error occured, trying again...";
      EXPECT_TRUE(restarted);
    }
    EXPECT_TRUE(PortFree(port));
  }
  const auto timedOut = run.Of(mute.SlavePath(), Kind::Done);
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0].result, Result::TimedOut);
  EXPECT_GE(timedOut[0].elapsed, run.options.timeoutSeconds - 0.5);
  EXPECT_EQ(mute.CompletedImages(), 0);
  EXPECT_TRUE(PortFree(mute.SlavePath()));

  // One JSON object a line, the last the tally.
  const auto lines = run.OutputLines();
  ASSERT_FALSE(lines.empty());
  int dones = 0;
  for (const std::string& l : lines) {
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(l));
    ASSERT_TRUE(doc.isObject()) << l;
    dones += doc.object()["event"].toString() == "done";
  }
  EXPECT_EQ(dones, 9);
  const QJsonObject tally =
      QJsonDocument::fromJson(QByteArray::fromStdString(lines.back())).object();
  EXPECT_EQ(tally["event"].toString(), "tally");
  EXPECT_EQ(tally["ok"].toInt(), 8);
  EXPECT_EQ(tally["timeout"].toInt(), 1);
  EXPECT_EQ(tally["devices"].toObject()["ok"].toInt(), 8);
  for (const std::string& l : lines) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(l)).object();
    if (o["event"].toString() == "done" && o["result"].toString() == "ok") {
      EXPECT_GE(o["acks"].toInt(), ExpectedAcks) << l;
    }
  }
}

// Ctrl-C during eight streams: each stops right after a check-point
// character, as a confirmed exit does in the window, and every port is free.
// The port is left as molta-batch found it: a terminal program's cooked
// line at 38400 bit/s stays so after the upgrade.
TEST(Batch, LeavesThePortAsItFoundIt) {
  Devices devices;
  kolmex::Emulator& device = devices.Add(QuickDevice());
  const termios found = CookedLine(device.SlavePath());
  BatchRun run(devices);
  run.options.ports = {device.SlavePath()};
  EXPECT_EQ(run.Run(), 0) << run.Output();
  EXPECT_TRUE(ImageIntact(device));
  EXPECT_TRUE(SameSettings(SettingsOf(device.SlavePath()), found));
}

TEST(Batch, CtrlCStopsEachStreamAtItsNextCheckPoint) {
  Devices devices;
  std::vector<kolmex::Emulator*> emus;
  for (int i = 0; i < 8; ++i) emus.push_back(&devices.Add(QuickDevice()));
  BatchRun run(devices);
  for (kolmex::Emulator* e : emus) run.options.ports.push_back(e->SlavePath());
  std::set<std::string> streaming;
  bool sent = false;
  run.hook = [&](const batch::Event& e) {
    if (e.kind == Kind::Progress) streaming.insert(e.port);
    if (!sent && streaming.size() == emus.size()) {
      sent = true;
      CtrlC();
    }
  };
  QTimer::singleShot(120000 * kSlow, [] { CtrlC(), CtrlC(); });  // a hung test ends

  EXPECT_EQ(run.Run(), 1);
  EXPECT_TRUE(sent);
  for (kolmex::Emulator* e : emus) {
    SCOPED_TRACE(e->SlavePath());
    const auto done = run.Of(e->SlavePath(), Kind::Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, Result::Stopped);
    EXPECT_EQ(run.Of(e->SlavePath(), Kind::Stopping).size(), 1u);
    ASSERT_TRUE(ReadThroughBarrier(*e));
    const size_t written = StreamedSinceM(*e) - 1;  // the barrier's byte not counted
    EXPECT_GT(written, 150u);
    EXPECT_EQ(written % 150, 1u) << written << " characters of ImageText";
    EXPECT_EQ(e->CompletedImages(), 0);
    EXPECT_TRUE(PortFree(e->SlavePath()));
  }
  // The log: a time stamp on every line, each port's stop, the tally last.
  const auto lines = run.OutputLines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_TRUE(l.size() > 24 && l[4] == '-' && l[13] == ':') << l;
  EXPECT_NE(lines.back().find(
                "tally: 8 devices: 0 upgraded, 8 stopped; 8 attempts: 0 upgraded, 8 stopped"),
            std::string::npos)
      << lines.back();
}

// A device that waits (silent) stops at the first Ctrl-C. One that stopped
// reading mid-stream (the pty full: no check point can come) stops at the
// same first Ctrl-C too, once its line has taken nothing for a second.
TEST(Batch, FirstCtrlCStopsTheWakingAtOnceAndAStalledLineWithinItsBound) {
  Devices devices;
  kolmex::Options s = QuickDevice();
  s.silent = true;
  kolmex::Emulator& waking = devices.Add(s);
  kolmex::Options st = QuickDevice();
  st.stallAfter = 100;
  st.stallMs = 600000;
  kolmex::Emulator& stalled = devices.Add(st);
  // A look at the stalled device's line, opened before the port takes it:
  // it tells when the line is full (no POLLOUT), and the stream with it.
  const int look =
      ::open(stalled.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(look, 0);
  BatchRun run(devices);
  run.options.ports = {waking.SlavePath(), stalled.SlavePath()};
  int ctrlC = 0;
  Clock::time_point ctrlCAt{}, wakingDone{}, stalledDone{};
  QTimer full;
  full.setInterval(20);
  QObject::connect(&full, &QTimer::timeout, [&] {
    // No room for a while, not a writer holding the line for an instant
    // (the kernel says "not writable" then too, and wakes the poll after).
    pollfd p{look, POLLOUT, 0};
    if (::poll(&p, 1, 100) == 0) {
      full.stop();
      ++ctrlC, ctrlCAt = Clock::now(), CtrlC();
    }
  });
  run.hook = [&](const batch::Event& e) {
    // The stream fills the line behind the stalled device (it waits a
    // second for the acknowledgements that stopped, then goes on), and the
    // first Ctrl-C comes once no more fits: no check point can come then.
    if (e.kind == Kind::Status && e.text == "Sending data..." && ctrlC == 0 && !full.isActive())
      full.start();
    if (e.kind == Kind::Done)
      (e.port == waking.SlavePath() ? wakingDone : stalledDone) = Clock::now();
  };
  QTimer::singleShot(120000 * kSlow, [] { CtrlC(), CtrlC(); });  // a hung test ends

  EXPECT_EQ(run.Run(), 1);
  EXPECT_EQ(ctrlC, 1);
  const auto w = run.Of(waking.SlavePath(), Kind::Done);
  const auto t = run.Of(stalled.SlavePath(), Kind::Done);
  ASSERT_EQ(w.size(), 1u);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(w[0].result, Result::Stopped);
  EXPECT_EQ(t[0].result, Result::Stopped);
  // The waking one at once; the stalled one once its line had taken
  // nothing for a second (StopWait), and not long after.
  EXPECT_LT(Ms(wakingDone - ctrlCAt), 500 * kSlow);
  EXPECT_GE(Ms(stalledDone - ctrlCAt), 900);
  EXPECT_LT(Ms(stalledDone - ctrlCAt), 3000 * kSlow) << "the stop waited for the line";
  const auto stopping = run.Of(stalled.SlavePath(), Kind::Stopping);
  ASSERT_EQ(stopping.size(), 2u);
  EXPECT_EQ(stopping[1].text, "the line has taken nothing for a second: stopping now");
  EXPECT_TRUE(PortFree(waking.SlavePath()));
  EXPECT_TRUE(PortFree(stalled.SlavePath()));
  ::close(look);
}

// A named port whose device vanishes mid-stream: reported once, then, as in
// the window, reopened by the ticks when a device is back behind the name.
TEST(Batch, AVanishedDeviceIsReportedOnceAndReopened) {
  Devices devices;
  char dir[] = "/tmp/molta-batch-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/ttyKOLMEX";
  kolmex::Options first = QuickDevice();
  first.hangupAfter = 10000;
  // The name goes with the device, as udev's link does: a pty of another
  // test could otherwise take the old number behind it and be loaded.
  first.onHangUp = [link] {
    std::error_code ec;
    std::filesystem::remove(link, ec);
  };
  kolmex::Emulator& gone = devices.Add(first, link);
  std::filesystem::create_symlink(gone.SlavePath(), link);
  kolmex::Emulator* back = nullptr;

  BatchRun run(devices);
  run.options.ports = {link};
  run.options.timeoutSeconds = 120.0 * kSlow;
  run.hook = [&](const batch::Event& e) {
    if (e.kind == Kind::Lost && !back) {
      // A new device behind the same name, a moment later.
      QTimer::singleShot(700, [&] {
        back = &devices.Add(QuickDevice(), link);
        std::error_code ec;
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(back->SlavePath(), link);
      });
    }
  };
  EXPECT_EQ(run.Run(), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(run.Of(link, Kind::Lost).size(), 1u);
  EXPECT_EQ(run.Count(Kind::Error), 0);
  EXPECT_TRUE(ImageIntact(*back));
  EXPECT_EQ(gone.CompletedImages(), 0);
  std::filesystem::remove_all(dir);
}

// --watch: adapters that appear after the start are loaded, one after the
// other, until Ctrl-C; then the tally.
TEST(BatchWatch, LoadsEachAdapterThatAppears) {
  Watching w;
  auto& [devices, root, run] = w;
  kolmex::Emulator* a = nullptr;
  kolmex::Emulator* b = nullptr;
  QTimer::singleShot(1200, [&] {
    a = &devices.Add(QuickDevice(), "/dev/ttyUSB0");
    root.Adapter("ttyUSB0", a->SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
  });
  run.hook = [&](const batch::Event& e) {
    if (e.kind != Kind::Done) return;
    if (e.port == "/dev/ttyUSB0" && !b) {
      b = &devices.Add(QuickDevice(9600), "/dev/ttyUSB1");
      root.Adapter("ttyUSB1", b->SlavePath(), "usb-0:2:1.0", "CP2102 USB to UART");
    } else if (e.port == "/dev/ttyUSB1") {
      CtrlC();
    }
  };
  QTimer::singleShot(240000 * kSlow, [] { CtrlC(), CtrlC(); });

  EXPECT_EQ(run.Run(), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (const char* port : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(run.Of(port, Kind::Appeared).size(), 1u);
    const auto done = run.Of(port, Kind::Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, Result::Ok);
  }
  EXPECT_TRUE(ImageIntact(*a));
  EXPECT_TRUE(ImageIntact(*b));
  // Still plugged in after its upgrade: not loaded a second time.
  EXPECT_EQ(a->CompletedImages(), 1);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, Kind::Tally);
  EXPECT_EQ(run.events.back().attempts[Result::Ok], 2);
  EXPECT_EQ(run.events.back().devices[Result::Ok], 2);
  const auto lines = run.OutputLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("watching for USB serial adapters, Ctrl-C to stop"),
            std::string::npos)
      << "said at once";
  EXPECT_NE(lines.front().find("every one that appears is loaded (no --config, --socket, --model "
                               "or --serial)"),
            std::string::npos)
      << "without a rule, said at once";
  EXPECT_NE(run.Output().find("appeared: /dev/ttyUSB0: FT232R USB UART"), std::string::npos);
  EXPECT_NE(run.Output().find("/dev/ttyUSB1: done: Upgrade OK after "), std::string::npos);
  EXPECT_NE(run.Output().find(" (stream 100%, "), std::string::npos)
      << "the stream as it ended, not the emptied bar";
}

// --watch: an adapter pulled out mid-stream is reported and dropped; plugged
// back into the same socket (the kernel may name it anew), it is loaded again
// from the start.
TEST(BatchWatch, PulledOutMidStreamIsDroppedAndLoadedWhenBack) {
  Watching w;
  auto& [devices, root, run] = w;
  kolmex::Emulator& first = devices.Add(QuickDevice(), "/dev/ttyUSB0");
  root.Adapter("ttyUSB0", first.SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
  kolmex::Emulator* again = nullptr;
  bool pulled = false;
  run.hook = [&](const batch::Event& e) {
    if (e.kind == Kind::Progress && e.acks * 10 >= 2 * ExpectedAcks && !pulled) {
      pulled = true;
      first.HangUp();
      root.Unplug("ttyUSB0", "usb-0:1:1.0");
    } else if (e.kind == Kind::Done && e.result == Result::Unplugged && !again) {
      QTimer::singleShot(800, [&] {
        again = &devices.Add(QuickDevice(), "/dev/ttyUSB1");
        root.Adapter("ttyUSB1", again->SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
      });
    } else if (e.kind == Kind::Done && e.result == Result::Ok) {
      CtrlC();
    }
  };
  QTimer::singleShot(240000 * kSlow, [] { CtrlC(), CtrlC(); });

  EXPECT_EQ(run.Run(), 0) << "the device's last load ended in \"Upgrade OK\"";
  ASSERT_NE(again, nullptr);
  const auto dropped = run.Of("/dev/ttyUSB0", Kind::Done);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].result, Result::Unplugged);
  EXPECT_LE(run.Of("/dev/ttyUSB0", Kind::Lost).size(), 1u);
  const auto loaded = run.Of("/dev/ttyUSB1", Kind::Done);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].result, Result::Ok);
  EXPECT_EQ(run.Count(Kind::Appeared), 2);
  EXPECT_EQ(first.CompletedImages(), 0);
  EXPECT_TRUE(ImageIntact(*again));
  const batch::Event& tally = run.events.back();
  EXPECT_EQ(tally.kind, Kind::Tally);
  EXPECT_EQ(tally.attempts[Result::Ok], 1);
  EXPECT_EQ(tally.attempts[Result::Unplugged], 1);
  EXPECT_EQ(tally.devices[Result::Ok], 1) << "one device, in the same socket, loaded";
  EXPECT_EQ(tally.devices.Total(), 1);
  EXPECT_NE(run.OutputLines().back().find(
                "tally: 1 device: 1 upgraded; 2 attempts: 1 upgraded, 1 unplugged"),
            std::string::npos)
      << run.OutputLines().back();
}

// A second Ctrl-C during an engine pause (here the end pause, after the
// last character) ends it at once: the upgrade stops there and is not
// judged when the pause would have ended.
TEST(Batch, ASecondCtrlCEndsAnEnginePauseAtOnce) {
  Devices devices;
  kolmex::Emulator& device = devices.Add(QuickDevice());
  BatchRun run(devices);
  run.options.ports = {device.SlavePath()};
  const auto catchUp = run.options.beforePause;
  run.options.beforePause = [catchUp](const std::string& port, int ms) {
    catchUp(port, ms);
    if (ms >= 1000) ::kill(::getpid(), SIGINT);  // the first, from the port's thread
  };
  bool second = false;
  run.hook = [&](const batch::Event& e) {
    if (e.kind == Kind::Stopping && !second) {
      second = true;
      CtrlC();
    }
  };
  QTimer::singleShot(120000 * kSlow, [] { CtrlC(), CtrlC(); });

  EXPECT_EQ(run.Run(), 1);
  EXPECT_TRUE(second);
  const auto stopping = run.Of(device.SlavePath(), Kind::Stopping);
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0].text, "stopping after this pause");
  const auto done = run.Of(device.SlavePath(), Kind::Done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Result::Stopped);
  for (const batch::Event& s : run.Of(device.SlavePath(), Kind::Status))
    EXPECT_NE(s.text, "Upgrade OK") << "the pause ran to its end";
  EXPECT_TRUE(PortFree(device.SlavePath()));
}

// A port named by its COM number or by its node is resolved once, to its
// socket: the adapter goes mid-stream and comes back in the same socket
// under another name, and the upgrade goes on there to "Upgrade OK".
TEST(Batch, ANamedAdapterIsFollowedToItsSocketAfterAReplug) {
  for (const bool byCom : {true, false}) {
    SCOPED_TRACE(byCom ? "COM1" : "/dev/ttyUSB0");
    Devices devices;
    FakeRoot root;
    kolmex::Options first = QuickDevice();
    first.hangupAfter = 10000;
    const std::string port = byCom ? "COM1" : root.Path("dev/ttyUSB0");
    kolmex::Emulator& gone = devices.Add(first, port);
    root.Adapter("ttyUSB0", gone.SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
    kolmex::Emulator* back = nullptr;
    BatchRun run(devices);
    run.options.ports = {port};
    run.options.root = root.Root();
    run.options.timeoutSeconds = 120.0 * kSlow;
    bool pulled = false;
    run.hook = [&](const batch::Event& e) {
      if (e.kind != Kind::Lost || pulled) return;
      pulled = true;
      root.Unplug("ttyUSB0", "usb-0:1:1.0");
      QTimer::singleShot(700, [&] {
        back = &devices.Add(QuickDevice(), port);
        root.Adapter("ttyUSB1", back->SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
      });
    };
    EXPECT_EQ(run.Run(), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(ImageIntact(*back));
    EXPECT_EQ(run.Of(port, Kind::Lost).size(), 1u);
  }
}

// Adapter A pulled mid-stream and another one put into its socket: nothing
// is opened on it (opening alone raises DTR and RTS), the report says what
// is awaited and why, in words and JSON; A back in another socket is
// reopened and ends in "Upgrade OK".
TEST(Batch, AnotherAdapterInThePulledOnesSocketIsNeverOpened) {
  for (const bool byCom : {true, false}) {
    SCOPED_TRACE(byCom ? "COM1" : "/dev/ttyUSB0");
    Devices devices;
    FakeRoot root;
    kolmex::Options first = QuickDevice();
    first.hangupAfter = 10000;
    const std::string port = byCom ? "COM1" : root.Path("dev/ttyUSB0");
    kolmex::Emulator& gone = devices.Add(first, port);
    root.Adapter("ttyUSB0", gone.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "A10K2LQ9");
    kolmex::Emulator& stranger = devices.Add(QuickDevice(), "stranger");
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, stranger.SlavePath().c_str(), IN_OPEN), 0);
    kolmex::Emulator* back = nullptr;
    BatchRun run(devices);
    run.options.ports = {port};
    run.options.root = root.Root();
    run.options.json = true;
    run.options.timeoutSeconds = 120.0 * kSlow;
    run.hook = [&](const batch::Event& e) {
      if (e.kind == Kind::Lost) {
        root.Unplug("ttyUSB0", "usb-0:1:1.0");
        root.Adapter("ttyUSB1", stranger.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "B20Q7PX1");
      } else if (e.kind == Kind::Waiting && !back &&
                 e.text.find("another adapter") != std::string::npos) {
        // Some ticks later (each looks again), A comes back elsewhere.
        QTimer::singleShot(1000, [&] {
          back = &devices.Add(QuickDevice(), port);
          root.Adapter("ttyUSB2", back->SlavePath(), "usb-0:3:1.0", "FT232R USB UART", "A10K2LQ9");
        });
      }
    };
    EXPECT_EQ(run.Run(), 0);
    ASSERT_NE(back, nullptr) << run.Output();
    EXPECT_TRUE(ImageIntact(*back));
    EXPECT_EQ(stranger.ReceivedCount(), 0u);
    char buf[4096];
    EXPECT_LT(::read(opens, buf, sizeof buf), 0) << "the other adapter was opened";
    ::close(opens);
    const auto waiting = run.Of(port, Kind::Waiting);
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting.back().text,
              "waiting for FT232R USB UART A10K2LQ9; another adapter is in its socket");
    EXPECT_NE(run.Output().find("\"event\":\"waiting\""), std::string::npos) << run.Output();
  }
}

// Twins, two adapters with one serial number, in sockets 1 and 2: the one
// in socket 2 is chosen and pulled mid-stream. Its twin is never opened;
// the chosen one back in its socket (under another name) goes on to
// "Upgrade OK".
TEST(Batch, ATwinOfThePulledAdapterIsNeverOpened) {
  for (const bool byCom : {true, false}) {
    SCOPED_TRACE(byCom ? "COM2" : "/dev/ttyUSB1");
    Devices devices;
    FakeRoot root;
    const std::string serial = "A50285BI";
    kolmex::Emulator& twin = devices.Add(QuickDevice(), "twin");
    root.Adapter("ttyUSB0", twin.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", serial);
    kolmex::Options first = QuickDevice();
    first.hangupAfter = 10000;
    const std::string port = byCom ? "COM2" : root.Path("dev/ttyUSB1");
    kolmex::Emulator& gone = devices.Add(first, port);
    root.Adapter("ttyUSB1", gone.SlavePath(), "usb-0:2:1.0", "FT232R USB UART", serial);
    const OpenWatch opens({twin.SlavePath()});
    if (!opens.Unavailable().empty()) GTEST_SKIP() << opens.Unavailable();
    kolmex::Emulator* back = nullptr;
    BatchRun run(devices);
    run.options.ports = {port};
    run.options.root = root.Root();
    run.options.timeoutSeconds = 120.0 * kSlow;
    run.hook = [&](const batch::Event& e) {
      if (e.kind == Kind::Lost) {
        root.Unplug("ttyUSB1", "usb-0:2:1.0");
      } else if (e.kind == Kind::Waiting && !back) {
        // Some ticks later (each looks again), it comes back in its socket.
        QTimer::singleShot(1000, [&] {
          back = &devices.Add(QuickDevice(), port);
          root.Adapter("ttyUSB2", back->SlavePath(), "usb-0:2:1.0", "FT232R USB UART", serial);
        });
      }
    };
    EXPECT_EQ(run.Run(), 0);
    ASSERT_NE(back, nullptr) << run.Output();
    EXPECT_TRUE(ImageIntact(*back));
    EXPECT_EQ(twin.ReceivedCount(), 0u);
    EXPECT_FALSE(opens.Opened()) << "the twin was opened";
    const auto waiting = run.Of(port, Kind::Waiting);
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting.front().text,
              "waiting for FT232R USB UART A50285BI in its socket (known by its socket: another "
              "adapter has the same USB serial number); another adapter with its serial number is "
              "plugged in elsewhere");
  }
}

// --watch: the kernel's node comes first, udev's socket link later (as on a
// real machine, tens to hundreds of milliseconds later): one load, under
// the link, with no "unplugged" and no second line on the same device.
TEST(BatchWatch, AnAdapterThatUdevLinksLateIsLoadedOnce) {
  Watching w;
  auto& [devices, root, run] = w;
  run.options.settleMs = 600000;  // only the link may start it
  kolmex::Emulator& device = devices.Add(QuickDevice(), "/dev/ttyUSB0");
  root.Adapter("ttyUSB0", device.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "", false);
  int looks = 0;
  run.options.onLook = [&] {
    if (++looks == 2) root.UdevLinks("ttyUSB0", "usb-0:1:1.0");  // a look has seen the node alone
  };
  run.hook = [&](const batch::Event& e) {
    if (e.kind == Kind::Done) CtrlC();
  };
  QTimer::singleShot(120000 * kSlow, [] { CtrlC(), CtrlC(); });

  EXPECT_EQ(run.Run(), 0);
  EXPECT_GE(looks, 2);
  EXPECT_EQ(run.Count(Kind::Appeared), 1);
  const auto done = run.Of("/dev/ttyUSB0", Kind::Done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Result::Ok);
  EXPECT_EQ(run.Count(Kind::Error), 0);
  EXPECT_EQ(device.CompletedImages(), 1);
  EXPECT_EQ(run.events.back().attempts.Total(), 1);
}

// --watch: an open refused for a reason that passes (another program
// probing the adapter holds it; udev has not yet given the node its group)
// is said once and tried again until it works.
TEST(BatchWatch, AnOpenRefusedForAPassingReasonIsTriedAgain) {
  const struct {
    const char* name;
    bool needsNonRoot;
    std::function<std::function<void()>(const std::string& slave)> refuse;  // gives the allow
  } cases[] = {
      {"held by a prober (EAGAIN)", false,
       [](const std::string& slave) -> std::function<void()> {
         const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         ::flock(fd, LOCK_EX);
         return [fd] { ::close(fd); };
       }},
      {"permissions not yet set (EACCES)", true,
       [](const std::string& slave) -> std::function<void()> {
         struct stat st {};
         ::stat(slave.c_str(), &st);
         ::chmod(slave.c_str(), 0);
         return [slave, mode = st.st_mode] { ::chmod(slave.c_str(), mode & 07777); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) {
      std::printf("skipped \"%s\": root opens a node whatever its mode\n", c.name);
      continue;
    }
    Watching w;
    auto& [devices, root, run] = w;
    kolmex::Emulator& device = devices.Add(QuickDevice(), "/dev/ttyUSB0");
    std::function<void()> allow = c.refuse(device.SlavePath());
    root.Adapter("ttyUSB0", device.SlavePath(), "usb-0:1:1.0", "FT232R USB UART");
    run.hook = [&](const batch::Event& e) {
      if (e.kind == Kind::Error && allow) std::exchange(allow, nullptr)();
      if (e.kind == Kind::Done) CtrlC();
    };
    QTimer::singleShot(120000 * kSlow, [] { CtrlC(), CtrlC(); });

    EXPECT_EQ(run.Run(), 0);
    EXPECT_EQ(run.Count(Kind::Error), 1) << "said once";
    const auto done = run.Of("/dev/ttyUSB0", Kind::Done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, Result::Ok);
    EXPECT_TRUE(ImageIntact(device));
    int refusals = 0;
    for (const batch::Event& s : run.Of("/dev/ttyUSB0", Kind::Status))
      refusals += s.text == "Can't open specified port";
    EXPECT_EQ(refusals, 1);
  }
}

}  // namespace
}  // namespace molta::test

namespace molta::test {
namespace {

// A bridge that babbles "#x" for `babble` from the program's first "|" on,
// in front of a device that never answers.
struct BabbleThenSilence {
  explicit BabbleThenSilence(std::chrono::milliseconds babble)
      : device(devices.Add(Silent())), bridge(device.SlavePath(), Options(babble)) {}
  static kolmex::Options Silent() {
    kolmex::Options s = QuickDevice();
    s.silent = true;
    return s;
  }
  static BridgeOptions Options(std::chrono::milliseconds babble) {
    BridgeOptions b;
    b.babble = "#x";
    b.babbleFor = babble;
    b.deafWhileBabbling = true;
    return b;
  }
  Devices devices;
  kolmex::Emulator& device;
  Bridge bridge;
};

// A device that babbles ("#x" for a while, every "#" a handshake and every
// "x" an error) and then says nothing. Its thousands of statuses a second
// are a few lines a second, the last one said; and the first hunt after
// it, with the line's buffer full of the babble's preambles, drops them
// rather than waiting seconds for them, so a stop at that hunt acts at once.
TEST(Batch, ABabbleIsAFewLinesAndAStopAtTheHuntAfterItActsAtOnce) {
  constexpr auto kBabble = std::chrono::seconds(5);
  BabbleThenSilence line(kBabble);
  Bridge& bridge = line.bridge;
  ASSERT_FALSE(bridge.Path().empty());
  BatchRun run(line.devices);
  run.options.ports = {bridge.Path()};
  run.options.keepPace = true;  // the line's buffer holds the preambles as a UART's would
  // The hunt's wait for its "|" is the only 5 ms pause: SIGTERM from there.
  std::atomic<Clock::rep> termAt{0};
  run.options.beforePause = [&](const std::string&, int ms) {
    if (ms == 5 && termAt.load() == 0) {
      termAt = Clock::now().time_since_epoch().count();
      ::kill(::getpid(), SIGTERM);
    }
  };
  int duringBabble = 0;
  run.hook = [&](const batch::Event& e) {
    if (e.kind == Kind::Status && bridge.BabbleBegan() != Clock::time_point{} &&
        bridge.BabbleEnded() == Clock::time_point{})
      ++duringBabble;
  };
  QTimer::singleShot(120000 * kSlow, [] { CtrlC(), CtrlC(); });  // a hung test ends

  EXPECT_EQ(run.Run(), 1);
  const Clock::time_point ended = Clock::now();
  ASSERT_NE(termAt.load(), 0) << "no hunt after the babble";
  const auto tookMs = Ms(ended - Clock::time_point(Clock::duration(termAt.load())));
  std::printf("the stop at the hunt after the babble took %lld ms\n", tookMs);
  EXPECT_LT(tookMs, 1000 * kSlow) << "the hunt waited for the babble's preambles";
  const auto done = run.Of(bridge.Path(), Kind::Done);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, Result::Stopped);

  const int errors = static_cast<int>(
      std::count_if(run.events.begin(), run.events.end(), [](const batch::Event& e) {
        return e.kind == Kind::Status && e.text == "Error occured, trying again...";
      }));
  EXPECT_GT(errors, 0) << "the babble reached the engine";
  // Four at once, then two a second, and the one held when it ends.
  const int most = 4 + 2 * static_cast<int>(kBabble.count()) + 2;
  std::printf("%d status lines in %lld s of babble\n", duringBabble,
              static_cast<long long>(kBabble.count()));
  EXPECT_LE(duringBabble, most);
  // The last status said is the engine's last: the hunt ran to its end.
  const auto statuses = run.Of(bridge.Path(), Kind::Status);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().text, "Waiting for response...");
}

}  // namespace
}  // namespace molta::test

namespace molta::test {
namespace {

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// molta-batch itself, its standard output a pipe that is full and that
// nobody reads (a stalled pager), a babbling device on its port: it keeps
// its memory, and a Ctrl-C ends it at once.
TEST(BatchProgram, AnOutputNobodyReadsNeitherHoldsItNorGrowsIt) {
  BabbleThenSilence line(std::chrono::seconds(60));
  Bridge& bridge = line.bridge;
  ASSERT_FALSE(bridge.Path().empty());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'f');
  while (::write(p[1], fill.data(), fill.size()) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);  // a shell's pipe blocks
  char errName[] = "/tmp/molta-batch-err-XXXXXX";
  const int err = ::mkstemp(errName);
  ASSERT_GE(err, 0);
  ::unlink(errName);
  const std::string path = bridge.Path();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(err, 2);
    ::execl(MOLTA_BATCH_PATH, "molta-batch", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const auto waitFor = [](const std::function<bool()>& done, std::chrono::milliseconds most) {
    const auto end = Clock::now() + most;
    while (!done() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return bridge.BabbleBegan() != Clock::time_point{}; },
                      std::chrono::seconds(10 * kSlow)))
      << "molta-batch never woke the device";
  // Three seconds of babble with nobody reading.
  const auto babbled = bridge.BabbleBegan() + std::chrono::seconds(3);
  waitFor([&] { return Clock::now() >= babbled; }, std::chrono::seconds(5));
  const long rss = RssKb(pid);
  std::printf("molta-batch's memory after 3 s of babble into a full pipe: %ld kB\n", rss);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps what is freed in quarantine (up to 256 MB) and
  // adds its shadow: the resident size no longer says what was kept.
  std::printf("(not compared under AddressSanitizer)\n");
#else
  EXPECT_LT(rss, 100 * 1024);
#endif

  ::kill(pid, SIGINT);
  const auto sent = Clock::now();
  int status = 0;
  bool reaped = false;  // waitpid gives the child once
  const bool ended =
      waitFor([&] { return reaped || (reaped = ::waitpid(pid, &status, WNOHANG) == pid); },
              std::chrono::seconds(10));
  const auto took = Ms(Clock::now() - sent);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "Ctrl-C did not end molta-batch";
  std::printf("Ctrl-C ended it in %lld ms\n", took);
  EXPECT_LT(took, 1000 * kSlow + 500) << "the end waited for the reader";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  ::close(p[0]);
  ::close(p[1]);
  ::close(err);
}

}  // namespace
}  // namespace molta::test
