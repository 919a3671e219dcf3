// The station's record: what a row keeps, that a writer killed at any step
// leaves a whole database with every upgrade that had ended, and
// molta-batch --history's three forms.
#include "record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "history.h"

namespace molta::station {
namespace {

// A directory of its own for each test, made by mkdtemp under /tmp and removed with all it holds
// when the test ends, so every database a test opens starts out absent.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/molta-record-XXXXXX";
    // mkdtemp writes the generated name into the XXXXXX of its argument, so the template has to be
    // a writable array and not a string literal.
    path_ = ::mkdtemp(tmpl);
  }
  // remove_all takes the database together with any files it leaves beside it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One upgrade with every field of its start filled. Ended, attempts, result and streamSeconds stay
// unset until a test ends it, and only the serial varies, so the rows can be told apart.
Upgrade Sample(const std::string& serial) {
  Upgrade u;
  u.started = "2026-12-14T00:41:07.123Z";
  u.machine = "station-7";
  u.socket = "pci-0000:00:1d.0-usb-0:1.2:1.0";
  u.vendor = "0525";
  u.product = "a4a7";
  u.serial = serial;
  u.com = "COM3";
  u.release = "1.4";
  u.imageCrc32 = "0a1b2c3d";
  return u;
}

// getline drops each '\n' and yields no empty last element after a trailing newline, so the count
// equals the number of lines the writer said.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Begin gives each new row a positive id, larger than the one before. End closes only a, so b is
// still running when the record is dropped, as when a station stops in the middle of an upgrade.
TEST(StationRecord, ARowIsBegunRunningFinishedAtItsEndAndMarkedInterruptedWhenLeft) {
  TempDir dir;
  std::string why;
  auto record = Record::Open(dir.Path("station.db"), Record::Mode::Create, &why);
  ASSERT_TRUE(record) << why;
  const std::int64_t a = record->Begin(Sample("KOLMEX0001"));
  const std::int64_t b = record->Begin(Sample("KOLMEX0002"));
  // Zero is the id that record_writer takes as a failed Begin.
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  Upgrade end = Sample("KOLMEX0001");
  end.ended = "2026-12-14T00:42:00.000Z";
  end.attempts = 2;
  end.result = "ok";
  end.streamSeconds = 47.25;
  ASSERT_TRUE(record->End(a, end));
  // Closing the database here plays the station's exit with b still unended.
  record.reset();

  // The next start finds b still 'running': cut short.
  record = Record::Open(dir.Path("station.db"), Record::Mode::Create, &why);
  ASSERT_TRUE(record) << why;
  // Only rows still running are returned, here just b, and each is given an ended time.
  const std::vector<Upgrade> marked = record->MarkInterrupted();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].id, b);
  EXPECT_EQ(marked[0].serial, "KOLMEX0002");
  EXPECT_FALSE(marked[0].ended.empty());

  // Rows come back in the order they were begun, so rows[0] is a.
  const std::vector<Upgrade> rows = record->List();
  ASSERT_EQ(rows.size(), 2u);
  const Upgrade& r = rows[0];
  EXPECT_EQ(r.started, "2026-12-14T00:41:07.123Z");
  EXPECT_EQ(r.ended, "2026-12-14T00:42:00.000Z");
  EXPECT_EQ(r.machine, "station-7");
  EXPECT_EQ(r.socket, "pci-0000:00:1d.0-usb-0:1.2:1.0");
  EXPECT_EQ(r.vendor + ":" + r.product, "0525:a4a7");
  EXPECT_EQ(r.serial, "KOLMEX0001");
  EXPECT_EQ(r.com, "COM3");
  EXPECT_EQ(r.release, "1.4");
  EXPECT_EQ(r.imageCrc32, "0a1b2c3d");
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.result, "ok");
  EXPECT_DOUBLE_EQ(r.streamSeconds, 47.25);
  EXPECT_EQ(rows[1].result, "interrupted");
  EXPECT_LT(rows[1].streamSeconds, 0);  // NULL: it never streamed
  // A second pass finds nothing, since b now reads "interrupted".
  EXPECT_TRUE(record->MarkInterrupted().empty());

  // The other programs' view: WAL, and the days of --since.
  EXPECT_EQ(record->List("2026-12-14").size(), 2u);
  // The day filters on the started time: both rows began on the 14th, so the 15th selects none.
  EXPECT_EQ(record->List("2026-12-15").size(), 0u);
  // Each result is counted once per row, keyed in std::map's sorted order.
  EXPECT_EQ(record->CountSince("2026-12-14"),
            (std::map<std::string, long>{{"interrupted", 1}, {"ok", 1}}));
  EXPECT_TRUE(record->CountSince("2026-12-15").empty());
  EXPECT_EQ(record->IntegrityCheck(), "ok");
}

// Existing and ReadOnly both refuse a missing file, say why starting with its path, and leave no
// file behind. Only Create makes one.
TEST(StationRecord, ADatabaseThatIsNotThereIsMadeOnlyByTheStation) {
  TempDir dir;
  std::string why;
  EXPECT_FALSE(Record::Open(dir.Path("none.db"), Record::Mode::Existing, &why));
  EXPECT_NE(why.find(dir.Path("none.db") + ": "), std::string::npos) << why;
  EXPECT_FALSE(Record::Open(dir.Path("none.db"), Record::Mode::ReadOnly, &why));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("none.db")));
  EXPECT_TRUE(Record::Open(dir.Path("none.db"), Record::Mode::Create, &why)) << why;
}

// Only the form is checked: eight lowercase hex digits, the shape of Sample's imageCrc32.
TEST(StationRecord, TheImageChecksumIsTheCrc32OfTheImageCarried) {
  const std::string crc = FirmwareImageCrc32();
  EXPECT_EQ(crc.size(), 8u);
  EXPECT_EQ(crc.find_first_not_of("0123456789abcdef"), std::string::npos) << crc;
}

// A writer killed (SIGKILL) at each step of its upgrades in turn: every
// time the database passes its integrity check, holds every upgrade the
// writer had ended, as it ended it, and at most the one under way as
// 'running', which the next start marks interrupted.
TEST(StationRecord, AWriterKilledAtAnyStepLeavesAWholeDatabaseWithEveryEndedUpgrade) {
  // Each upgrade makes two lines, "begun" then "ended", so steps 0 to 12 kill the writer before
  // its first line, after every line in turn, and after the last. At step 12 it may exit 0 first.
  constexpr int kUpgrades = 6;
  for (int step = 0; step <= 2 * kUpgrades; ++step) {
    SCOPED_TRACE("killed after step " + std::to_string(step));
    TempDir dir;
    const std::string db = dir.Path("station.db");
    test::Child writer({RECORD_WRITER_PATH, db, std::to_string(kUpgrades)});
    ASSERT_TRUE(writer.Started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until the writer has said step lines, until it exits (Wait returns its status), or
    // until 30 seconds pass. The body is empty on purpose.
    while (static_cast<int>(Lines(writer.Output()).size()) < step &&
           std::chrono::steady_clock::now() < deadline && !writer.Wait(20)) {
    }
    writer.Kill(SIGKILL);
    const std::optional<int> status = writer.Wait(10000);
    ASSERT_TRUE(status);
    std::map<std::int64_t, std::string> ended;
    // The output is read after the kill, so it holds every line the writer managed. A "begun ID"
    // line leaves result empty and is skipped.
    for (const std::string& line : Lines(writer.Output())) {
      std::istringstream in(line);
      std::string what, result;
      std::int64_t id = 0;
      in >> what >> id >> result;
      if (what == "ended") ended[id] = result;
    }
    // Killed, or through all its upgrades first.
    EXPECT_TRUE(WIFSIGNALED(*status) || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
        << writer.Output();
    // The file is missing only if the kill came before Open made it, and then nothing can have
    // ended.
    if (!std::filesystem::exists(db)) {
      EXPECT_TRUE(ended.empty());
      continue;
    }
    std::string why;
    // Opening with Create is what the station's next start does.
    auto record = Record::Open(db, Record::Mode::Create, &why);
    ASSERT_TRUE(record) << why;
    EXPECT_EQ(record->IntegrityCheck(), "ok");
    int running = 0;
    std::map<std::int64_t, std::string> found;
    for (const Upgrade& u : record->List()) {
      found[u.id] = u.result;
      running += u.result == "running";
      EXPECT_EQ(u.vendor, "0525");
      EXPECT_EQ(u.serial.rfind("KOLMEX", 0), 0u);
    }
    // found[id] yields an empty string for an id that is missing, so a lost ended upgrade fails
    // here.
    for (const auto& [id, result] : ended) EXPECT_EQ(found[id], result) << "upgrade " << id;
    // The writer alternates Begin and End, so at most one row can be left running.
    EXPECT_LE(running, 1);
    EXPECT_EQ(static_cast<int>(record->MarkInterrupted().size()), running);
    EXPECT_EQ(record->IntegrityCheck(), "ok");
  }
}

// Three rows: an ordinary one; one whose serial has a comma, quotes and a newline, with vendor,
// product and com empty; and one whose serial begins with '='.
TEST(StationHistory, PlainJsonAndCsvCarryEveryRow) {
  Upgrade ok = Sample("KOLMEX0001");
  ok.id = 1;
  ok.ended = "2026-12-14T00:42:00.000Z";
  ok.attempts = 1;
  ok.result = "ok";
  ok.streamSeconds = 47.9;
  Upgrade odd = Sample("A,\"quoted\"\nserial");  // what a device may call itself
  odd.id = 2;
  odd.vendor = odd.product = odd.com = "";
  odd.result = "running";
  Upgrade formula = Sample("=HYPERLINK(\"http://x\")");  // a spreadsheet would run it
  formula.id = 3;
  const std::vector<Upgrade> rows = {ok, odd, formula};

  const std::vector<std::string> plain = Lines(FormatHistory(rows, HistoryForm::Plain));
  ASSERT_GE(plain.size(), 3u);
  // Plain shows started with a space in place of the 'T' and cut to seconds, the stream time as
  // "47.9 s", and vendor:product joined.
  EXPECT_EQ(plain[0].rfind("STARTED (UTC)", 0), 0u);
  EXPECT_NE(plain[1].find("2026-12-14 00:41:07"), std::string::npos);
  EXPECT_NE(plain[1].find("47.9 s"), std::string::npos);
  EXPECT_NE(plain[1].find("0525:a4a7"), std::string::npos);
  EXPECT_EQ(Lines(FormatHistory({}, HistoryForm::Plain)).back(), "no upgrades recorded");

  // JSON is one object per line, so the newline inside the second serial must be escaped for the
  // count to stay three.
  const std::vector<std::string> json = Lines(FormatHistory(rows, HistoryForm::Json));
  ASSERT_EQ(json.size(), 3u);
  const QJsonObject first = QJsonDocument::fromJson(QByteArray::fromStdString(json[0])).object();
  EXPECT_EQ(first["serial"].toString().toStdString(), "KOLMEX0001");
  EXPECT_EQ(first["result"].toString().toStdString(), "ok");
  EXPECT_EQ(first["attempts"].toInt(), 1);
  EXPECT_DOUBLE_EQ(first["stream_seconds"].toDouble(), 47.9);
  EXPECT_EQ(first["image_crc32"].toString().toStdString(), "0a1b2c3d");
  const QJsonObject second = QJsonDocument::fromJson(QByteArray::fromStdString(json[1])).object();
  EXPECT_EQ(second["serial"].toString().toStdString(), "A,\"quoted\"\nserial");
  // Unset ended and stream_seconds come out as JSON null, not as an empty string or a number.
  EXPECT_TRUE(second["ended"].isNull());
  EXPECT_TRUE(second["stream_seconds"].isNull());

  const std::string csv = FormatHistory(rows, HistoryForm::Csv);
  // CSV lines end in CRLF, and the header names the columns in this order.
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "id,started,ended,machine,socket,vendor,product,serial,com,release,image_crc32,"
            "attempts,result,stream_seconds");
  // stream_seconds gets three decimals: 47.9 becomes "47.900".
  EXPECT_NE(csv.find("\r\n1,2026-12-14T00:41:07.123Z,2026-12-14T00:42:00.000Z,station-7,"
                     "pci-0000:00:1d.0-usb-0:1.2:1.0,0525,a4a7,KOLMEX0001,COM3,1.4,0a1b2c3d,1,ok,"
                     "47.900\r\n"),
            std::string::npos)
      << csv;
  // A field holding a comma, a quote or a newline is quoted, inner quotes are doubled, and the
  // newline stays raw inside the quotes.
  EXPECT_NE(csv.find(",\"A,\"\"quoted\"\"\nserial\","), std::string::npos) << csv;
  // A field beginning with '=' gets a leading apostrophe, and its quotes make it quoted as well.
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos) << csv;
}

// A day must be YYYY-MM-DD with two-digit month and day and must exist: 2024-02-29 is a leap day,
// while 2026-02-29 is not.
TEST(StationHistory, OnlyRealDaysAreTakenForSince) {
  for (const char* day : {"2026-12-14", "2024-02-29", "1999-01-01"}) EXPECT_TRUE(IsDay(day)) << day;
  for (const char* day : {"2026-12-32", "2026-02-29", "2026-13-01", "2026-1-14", "14.12.2026",
                          "2026-12-14T00:00", "", "yesterday"})
    EXPECT_FALSE(IsDay(day)) << day;
}

}  // namespace
}  // namespace molta::station
