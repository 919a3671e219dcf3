// The live row as a terminal shows it: whole at every width, the time left
// kept to the last; a finished upgrade shows its stream as it ended. Names
// shown safely, and the output's bounds against a reader that does not read.
#include "report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <string>

#include "image.h"

namespace molta::test {
namespace {

using batch::Reporter;

TEST(BatchReport, TheLiveRowNarrowsWithoutLosingTheTimeLeft) {
  Reporter::RowText streaming;
  streaming.label = "COM3 (/dev/ttyUSB0)";
  streaming.labelWidth = streaming.label.size();
  streaming.status = "Sending data...";
  streaming.bar = true;
  streaming.acks = ExpectedAcks / 2 + 2;  // 50 %
  streaming.elapsed = 75;
  streaming.streamed = 60;
  const struct {
    std::size_t width;
    bool bar;         // the bar is still there
    bool fullStatus;  // the status is there whole
  } cases[] = {{120, true, true},
               {80, false, true},
               {60, false, true},
               {50, false, false},
               {42, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string row = Reporter::LiveRow(streaming, c.width);
    EXPECT_LE(row.size(), c.width) << row;
    EXPECT_NE(row.find(" left"), std::string::npos) << row;
    EXPECT_NE(row.find(" 50%"), std::string::npos) << row;
    EXPECT_EQ(row.find('[') != std::string::npos, c.bar) << row;
    EXPECT_EQ(row.find("Sending data...") != std::string::npos, c.fullStatus) << row;
    EXPECT_EQ(row.rfind("COM3", 0), 0u) << row;
  }

  Reporter::RowText ended = streaming;
  ended.status = "Upgrade OK";
  ended.acks = ExpectedAcks;
  ended.streamed = -1;
  const std::string row = Reporter::LiveRow(ended, 100);
  EXPECT_NE(row.find("[##########] 100%"), std::string::npos) << row;
}

// What a port tells beyond its stages, in words and in JSON: the loader not
// answering (with what to check), a lost device (with what happens next),
// what a reopen waits for, and an end that never opened the port (said as
// such, with no "port closed").
TEST(BatchReport, EveryNoticeSaysWhatToDoInWordsAndInJson) {
  using Kind = batch::Event::Kind;
  const auto event = [](Kind kind, std::string text) {
    batch::Event e;
    e.kind = kind;
    e.port = "COM3";
    e.device = "/dev/ttyUSB0";
    e.text = std::move(text);
    return e;
  };
  batch::Event notOpened = event(Kind::Done, "");
  notOpened.opened = false;
  const struct {
    batch::Event e;
    std::string plain;
    std::string json;  // a part of the JSON line
  } cases[] = {
      {event(Kind::NoAnswer, "No answer from the KOLMEX's loader: ... MOLTA keeps trying."),
       "COM3 (/dev/ttyUSB0): No answer from the KOLMEX's loader: ... MOLTA keeps trying.",
       R"("event":"unanswered","message":"No answer from the KOLMEX's loader: ...)"},
      {event(Kind::Waiting, "waiting for FT232R USB UART A10K2LQ9; it is not plugged in"),
       "COM3 (/dev/ttyUSB0): waiting for FT232R USB UART A10K2LQ9; it is not plugged in",
       R"("event":"waiting","message":"waiting for FT232R)"},
      {event(Kind::Lost, "read /dev/ttyUSB0: Input/output error; carrying on by itself"),
       "COM3 (/dev/ttyUSB0): device lost: read /dev/ttyUSB0: Input/output error; carrying on by "
       "itself",
       R"("event":"lost")"},
      {notOpened, "COM3 (/dev/ttyUSB0): FAILED: the port was not opened",
       R"("event":"done","opened":false,"port":"COM3","result":"failed")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(Reporter::Plain(c.e), c.plain);
    const std::string json = Reporter::Json(c.e, "t");
    EXPECT_NE(json.find(c.json), std::string::npos) << json;
  }
}

// --watch for weeks: every adapter loaded adds a row; in every form, a
// watched row that is done goes, so nothing grows with the adapters seen.
TEST(BatchReport, AWatchedRowGoesWhenItsUpgradeIsDone) {
  using batch::ReportForm;
  for (const ReportForm form : {ReportForm::Live, ReportForm::Plain, ReportForm::Json}) {
    SCOPED_TRACE(static_cast<int>(form));
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    Reporter report(sink, form);
    report.AddRow(0, "COM3", false);  // a named port's row stays (live)
    for (int id = 1; id <= 1000; ++id) {
      report.AddRow(id, "/dev/ttyUSB0", true);
      batch::Event done;
      done.kind = batch::Event::Kind::Done;
      done.port = "/dev/ttyUSB0";
      done.result = id % 2 ? batch::Result::Ok : batch::Result::Unplugged;
      report.Show(id, done);
    }
    EXPECT_EQ(report.RowsKept(), form == ReportForm::Live ? 1u : 0u);
    std::fclose(sink);
  }
}

// A port's name, or a text from the system, reaches the terminal as text:
// an escape sequence or a newline in it is written out, not obeyed.
TEST(BatchReport, ControlCharactersInNamesArePrintedSafely) {
  batch::Event e;
  e.kind = batch::Event::Kind::Error;
  e.port = "/tmp/\x1b]0;owned\x07\nCOM1";
  e.device = e.port;
  e.text =
      "open /tmp/x\r: \xc2\x9b"
      "2J gone";
  EXPECT_EQ(Reporter::Plain(e),
            "/tmp/\\x1b]0;owned\\x07\\x0aCOM1: error: open /tmp/x\\x0d: \\x9b2J gone");
}

}  // namespace
}  // namespace molta::test

namespace molta::test {
namespace {

// A reader that does not read (a stalled pager, Ctrl-S): every write comes
// back at once, what waits for the reader stays under its bound and the
// rest is dropped; once the reader reads again it gets what was kept, then
// how many lines it missed. At the end, a reader that still does not read
// holds the last flush for its bound only.
TEST(BatchOutput, AReaderThatDoesNotReadNeverHoldsTheWriterNorGrowsIt) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  std::FILE* out = ::fdopen(p[1], "w");
  ASSERT_NE(out, nullptr);
  {
    batch::Output o(out, [](long lines) { return std::to_string(lines) + " dropped\n"; });
    const std::string line(99, 'x');
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) {
      o.Write(line + "\n");
      EXPECT_LE(o.Queued(), batch::Output::kMostQueued + line.size() + 1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
        << "the writes waited for the reader";
    EXPECT_GT(o.Dropped(), 0);

    // The reader reads it all: kept lines first, then the notice.
    std::string got;
    char buf[65536];
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find("dropped\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    }
    ASSERT_NE(got.find(std::to_string(o.Dropped()) + " dropped\n"), std::string::npos);
    EXPECT_EQ(got.substr(0, 100), line + "\n");

    // A reader that stops for good: the end waits a second for it, no more.
    for (int i = 0; i < 2000; ++i) o.Write(line + "\n");
    const auto flush = std::chrono::steady_clock::now();
    o.Finish(std::chrono::milliseconds(300), std::chrono::seconds(2));
    EXPECT_LT(std::chrono::steady_clock::now() - flush, std::chrono::milliseconds(1500));
    EXPECT_EQ(o.Queued(), 0u);
  }
  std::fclose(out);
  ::close(p[0]);
}

}  // namespace
}  // namespace molta::test
