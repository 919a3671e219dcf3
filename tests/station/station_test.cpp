// molta-station and molta-batch --watch with the station's rules: what
// they load, what they leave alone, what they record; molta-station's
// refusals as the real program gives them.
#include "station.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch_rig.h"
#include "child.h"
#include "fake_root.h"
#include "journal.h"
#include "record.h"

namespace molta::test {
namespace {

using Kind = batch::Event::Kind;
using batch::Result;

// SIGHUP as systemd's reload sends it, to a station running on this
// thread: blocked here (every thread the station makes inherits that) and
// read by the station's signalfd.
void Reload() {
  ::pthread_kill(::pthread_self(), SIGHUP);
}
struct HangupBlocked {
  HangupBlocked() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &s, &before);
  }
  ~HangupBlocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
  sigset_t before;
};

std::vector<station::Upgrade> Rows(const std::string& db) {
  std::string why;
  auto record = station::Record::Open(db, station::Record::Mode::ReadOnly, &why);
  EXPECT_TRUE(record) << why;
  return record ? record->List() : std::vector<station::Upgrade>{};
}

// The station on a machine of its own: the adapter its rules name is loaded
// and recorded, the other is never opened; a reload with an error keeps the
// rules, a good one takes the other adapter too, without touching what is
// under way; a stop ends it with status 0 and a row for every upgrade.
TEST(Station, LoadsOnlyItsAdaptersRecordsThemAndReloadsItsRules) {
  HangupBlocked hup;
  Devices devices;
  FakeRoot root;
  const std::string config = root.Path("station.conf");
  const std::string db = root.Path("var/lib/molta/station.db");
  std::ofstream(config) << "# the KOLMEX boards\nserial = KOLMEX*\n";
  kolmex::Emulator& board = devices.Add(QuickDevice(), "/dev/ttyUSB0");
  root.Adapter("ttyUSB0", board.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "KOLMEX0001");
  kolmex::Options quiet = QuickDevice();
  kolmex::Emulator& scanner = devices.Add(quiet, "/dev/ttyUSB1");
  root.Adapter("ttyUSB1", scanner.SlavePath(), "usb-0:2:1.0", "FT232R USB UART", "SCAN77");

  char* buf = nullptr;
  size_t len = 0;
  std::FILE* err = open_memstream(&buf, &len);
  std::vector<std::string> notes;
  std::vector<batch::Event> events;
  station::StationOptions o;
  o.config = config;
  o.database = db;
  o.root = root.Root();
  o.err = err;
  o.onNotify = [&](const std::string& n) {
    notes.push_back(n);
    // The bad file said and the rules kept: now a good one.
    if (n.find("keeping the rules before") != std::string::npos) {
      std::ofstream(config) << "serial = KOLMEX*\nserial = SCAN*\n";
      Reload();
    }
  };
  o.tune = [&](batch::Options& b) {
    b.keepPace = false;
    b.beforePause = devices.CatchUp();
    b.onEvent = [&](const batch::Event& e) {
      events.push_back(e);
      if (e.kind != Kind::Done) return;
      if (e.port == "/dev/ttyUSB0") {
        // The scanner was never opened; a reload with an error keeps the rules.
        EXPECT_EQ(scanner.ReceivedCount(), 0u);
        std::ofstream(config) << "serial = KOLMEX*\nserial SCAN*\n";
        Reload();
      } else if (e.port == "/dev/ttyUSB1") {
        CtrlC();  // as systemctl stop's SIGTERM
      }
    };
  };
  QTimer::singleShot(240000 * kSlow, [] { CtrlC(), CtrlC(); });
  EXPECT_EQ(station::RunStation(o), 0);
  std::fclose(err);
  const std::string said(buf, len);
  std::free(buf);

  EXPECT_TRUE(ImageIntact(board));
  EXPECT_TRUE(ImageIntact(scanner));
  EXPECT_NE(said.find("not the station's, left alone"), std::string::npos) << said;
  EXPECT_NE(said.find(config + ":2: expected \"key = value\""), std::string::npos) << said;
  EXPECT_NE(said.find("keeping the rules before: serial KOLMEX*"), std::string::npos) << said;
  EXPECT_NE(said.find("configuration read again: loading the adapters of: serial KOLMEX* or SCAN*"),
            std::string::npos)
      << said;
  int scannerLoads = 0;
  for (const batch::Event& e : events)
    scannerLoads += e.port == "/dev/ttyUSB1" && e.kind == Kind::Done;
  EXPECT_EQ(scannerLoads, 1);

  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front().rfind("READY=1\nSTATUS=loading 0, waiting ", 0), 0u) << notes.front();
  bool doneTwo = false;
  for (const std::string& n : notes)
    doneTwo |= n.find("done 2 (ok 2, failed 0)") != std::string::npos;
  EXPECT_TRUE(doneTwo);

  const std::vector<station::Upgrade> rows = Rows(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].serial, "KOLMEX0001");
  EXPECT_EQ(rows[1].serial, "SCAN77");
  for (const station::Upgrade& u : rows) {
    SCOPED_TRACE(u.serial);
    EXPECT_EQ(u.result, "ok");
    EXPECT_EQ(u.vendor + ":" + u.product, "0403:6001");
    EXPECT_EQ(u.attempts, 1);
    EXPECT_GT(u.streamSeconds, 0);
    EXPECT_FALSE(u.ended.empty());
    EXPECT_EQ(u.imageCrc32, station::FirmwareImageCrc32());
    EXPECT_EQ(u.com.rfind("COM", 0), 0u);
  }
  EXPECT_EQ(rows[0].socket, "pci-0000:00:14.0-usb-0:1:1.0-port0");
}

// molta-batch --watch with a rule given on the command line: the adapter
// that matches nothing is never opened, and is said once each time it
// comes (pulled after the upgrade and plugged back); the upgrade is
// recorded in the station's database, which is there and writable.
TEST(Station, BatchWatchTakesTheSameRulesAndRecordsWhereTheDatabaseIs) {
  Devices devices;
  FakeRoot root;
  const std::string db = root.Path("var/lib/molta/station.db");
  {
    std::string why;
    ASSERT_TRUE(station::Record::Open(db, station::Record::Mode::Create, &why)) << why;
  }
  BatchRun run(devices);
  run.options.watch = true;
  run.options.root = root.Root();
  run.options.database.clear();  // the machine's own: the fake one's
  ASSERT_EQ(station::AddRule("socket", "pci-0000:00:14.0-usb-0:1:*", &run.options.rules), "");
  kolmex::Emulator& board = devices.Add(QuickDevice(), "/dev/ttyUSB0");
  root.Adapter("ttyUSB0", board.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "KOLMEX0001");
  kolmex::Emulator& other = devices.Add(QuickDevice(), "/dev/ttyUSB1");
  root.Adapter("ttyUSB1", other.SlavePath(), "usb-0:2:1.0", "FT232R USB UART", "KOLMEX0002");
  const std::string leftAlone =
      "/dev/ttyUSB1 (FT232R USB UART KOLMEX0002, 0403:6001 at "
      "pci-0000:00:14.0-usb-0:2:1.0-port0): not the station's, left alone";
  int said = 0;
  enum { Plugged, Pulled, Back } other_at = Plugged;
  run.hook = [&](const batch::Event& e) {
    if (e.kind == Kind::Watching && e.text == leftAlone && ++said == 2) CtrlC();
    if (e.kind == Kind::Done && other_at == Plugged) {
      root.Unplug("ttyUSB1", "usb-0:2:1.0");
      other_at = Pulled;
    }
  };
  // Back once a look has found it gone.
  run.options.onLook = [&] {
    if (other_at != Pulled) return;
    root.Adapter("ttyUSB1", other.SlavePath(), "usb-0:2:1.0", "FT232R USB UART", "KOLMEX0002");
    other_at = Back;
  };
  QTimer::singleShot(240000 * kSlow, [] { CtrlC(), CtrlC(); });
  EXPECT_EQ(run.Run(), 0);
  EXPECT_EQ(said, 2) << "said once each time it came";
  EXPECT_TRUE(ImageIntact(board));
  EXPECT_EQ(other.ReceivedCount(), 0u);
  EXPECT_TRUE(run.Of("/dev/ttyUSB1", Kind::Appeared).empty());
  EXPECT_EQ(run.OutputLines().front().find("every one that appears"), std::string::npos);
  EXPECT_NE(run.Output().find(leftAlone), std::string::npos) << run.Output();
  const std::vector<station::Upgrade> rows = Rows(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serial, "KOLMEX0001");
  EXPECT_EQ(rows[0].result, "ok");
}

// Without a rule, or with a configuration it cannot take, the station does
// not start: status 78, one line that says why, no database made.
TEST(Station, RefusesToStartWithoutARule) {
  FakeRoot root;
  const std::string config = root.Path("station.conf");
  const std::string db = root.Path("station.db");
  const std::string shipped = std::string(MOLTA_SOURCE_DIR) + "/packaging/station.conf";
  const struct {
    std::string file;
    std::string text;  // written to the file unless empty
    std::string said;
  } cases[] = {
      {root.Path("missing.conf"), "",
       root.Path("missing.conf") + ": cannot read it: No such file or directory"},
      {shipped, "",
       shipped + ": no rule (socket, model or serial; see molta-station.conf(5)): nothing is "
                 "loaded until one is written"},
      {config, "model = 0525:a4a7\nport = 1\n",
       config + ":2: unknown key \"port\" (socket, model, serial, page or page-host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (!c.text.empty()) std::ofstream(c.file) << c.text;
    Child station({MOLTA_STATION_PATH, "--config", c.file, "--database", db});
    const std::optional<int> status = station.Wait(30000);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), station::kNoConfiguration);
    EXPECT_EQ(station.Output(), "molta-station: " + c.said + "\n");
    EXPECT_FALSE(std::filesystem::exists(db));
  }
}

// molta-batch --history, as the line's tools run it: each form, --since,
// and its refusals.
TEST(Station, BatchHistoryPrintsTheRecordInEachForm) {
  FakeRoot root;
  const std::string db = root.Path("station.db");
  {
    std::string why;
    auto record = station::Record::Open(db, station::Record::Mode::Create, &why);
    ASSERT_TRUE(record) << why;
    for (const char* day : {"2026-12-13", "2026-12-14"}) {
      station::Upgrade u;
      u.started = std::string(day) + "T10:00:00.000Z";
      u.socket = "pci-0000:00:1d.0-usb-0:1.2:1.0";
      u.serial = std::string("KOLMEX-") + day;
      ASSERT_GT(record->Begin(u), 0);
    }
  }
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), MOLTA_BATCH_PATH);
    Child batch(args);
    const std::optional<int> status = batch.Wait(30000);
    EXPECT_TRUE(status && WIFEXITED(*status));
    return std::make_pair(status ? WEXITSTATUS(*status) : -1, batch.Output());
  };
  auto [status, out] = run({"--history", "--database", db});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("STARTED (UTC)", 0), 0u) << out;
  EXPECT_NE(out.find("KOLMEX-2026-12-13"), std::string::npos);
  std::tie(status, out) = run({"--history", "--database=" + db, "--json", "--since", "2026-12-14"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("KOLMEX-2026-12-13"), std::string::npos) << out;
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["serial"].toString(),
            "KOLMEX-2026-12-14");
  std::tie(status, out) = run({"--history", "--database", db, "--csv"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("id,started,ended,", 0), 0u) << out;
  EXPECT_NE(out.find("KOLMEX-2026-12-14,,,,0,running,\r\n"), std::string::npos) << out;

  const struct {
    std::vector<std::string> args;
    int status;
    std::string said;
  } refused[] = {
      {{"--history", "--json", "--csv"}, 2, "molta-batch: --json or --csv, not both\n"},
      {{"--history", "--since", "2026-02-30"},
       2,
       "molta-batch: --since: not a day YYYY-MM-DD: \"2026-02-30\"\n"},
      {{"--csv"}, 2, "molta-batch: --csv and --since go with --history\n"},
      {{"--history", "--watch"}, 2, "molta-batch: --history goes alone\n"},
      {{"--history", "--database", root.Path("none.db")},
       1,
       "molta-batch: --history: " + root.Path("none.db") + ": unable to open database file\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.said);
    std::tie(status, out) = run(c.args);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.said);
  }
}

// Every way an upgrade ends has its own MESSAGE_ID, and the catalog the
// package installs explains each one (journalctl -x).
TEST(StationJournal, EveryResultHasItsMessageIdAndACatalogEntry) {
  std::ifstream in(std::string(MOLTA_SOURCE_DIR) + "/packaging/molta-station.catalog");
  std::set<std::string> entries;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("-- ", 0) == 0) entries.insert(line.substr(3));
  std::vector<std::string> results = {"interrupted"};
  for (int r = 0; r < batch::kResults; ++r)
    results.push_back(batch::ResultName(static_cast<Result>(r)));
  std::set<std::string> ids;
  for (const std::string& result : results) {
    SCOPED_TRACE(result);
    const std::string id(station::MessageId(result));
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(entries.count(id));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), results.size()) << "one id per result";
  EXPECT_EQ(entries, ids) << "no catalog entry without its result";

  station::Upgrade u;
  u.result = "timeout";
  u.vendor = "0525";
  u.product = "a4a7";
  u.serial = "KOLMEX0002";
  u.socket = "pci-0000:00:1d.0-usb-0:1.2:1.0";
  u.com = "COM4";
  u.attempts = 2;
  u.streamSeconds = 12.34;
  EXPECT_EQ(station::JournalMessage(u),
            "Upgrade timed out: 0525:a4a7 KOLMEX0002 at pci-0000:00:1d.0-usb-0:1.2:1.0 (COM4), 2 "
            "attempts, stream 12.3 s");
}

}  // namespace
}  // namespace molta::test
