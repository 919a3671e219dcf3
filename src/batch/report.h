// What molta-batch prints, in one of three forms:
//   - live (a terminal): one row per port, rewritten in place: the port,
//     the engine's status text, a bar, per cent, elapsed and estimated time
//     left, kept whole on a narrow terminal (the bar goes first, then the
//     status's padding, then its end); a finished row shows its last
//     stream as it ended; everything else (errors, a lost device, the
//     tally) is printed above the rows;
//   - plain (a pipe or a file): one time-stamped line per stage change, per
//     tenth of the stream, per error and per end, so a log reads well;
//   - JSON: one object per event, one a line.
// Used from the main thread only.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "events.h"
#include "output.h"

namespace molta::batch {

enum class ReportForm { Live, Plain, Json };

class Reporter {
 public:
  // Written through an Output (output.h): a reader that does not read
  // never holds the caller, and is told how many lines it missed.
  Reporter(std::FILE* out, ReportForm form);

  // A port to show; `row` is its id. Live rows keep their place until the
  // end unless `dropWhenDone` (--watch: the finished go above the rows).
  // The plain and JSON forms keep no rows: a --watch that runs for weeks
  // keeps nothing of the adapters it has loaded.
  void AddRow(int row, const std::string& label, bool dropWhenDone);
  std::size_t RowsKept() const { return rows_.size(); }
  void Show(int row, const Event& e);
  // Live: what each row's stream has reached now; redraws the rows.
  struct Live {
    int row;
    int acks;
    double elapsed;   // since the port began
    double streamed;  // since its stream began; < 0 when not streaming
  };
  void Refresh(const std::vector<Live>& now);
  void Finish();  // the live rows stay on the screen as they are
  // At the very end: what the reader has not taken yet goes out while it
  // reads, half a second without reading at most and two in all.
  void Flush();
  const Output& Sink() const { return sink_; }

  // The JSON form of an event (one line, no newline).
  static std::string Json(const Event& e, const std::string& time);
  // "2025-01-31 14:05:09.123", local time.
  static std::string TimeStamp();
  // The plain form of an event, without the time stamp; "" for none. Its
  // control characters (a port named with an escape sequence or a newline)
  // are written out as "\x1b".
  static std::string Plain(const Event& e);
  // The live form of a row, at most `width` columns.
  struct RowText {
    std::string label;
    std::size_t labelWidth = 0;  // the labels' column
    std::string status;
    bool bar = false;      // show the stream's bar and per cent
    int acks = 0;          // of the stream shown
    double elapsed = 0;    // since the port began
    double streamed = -1;  // since its stream began; < 0: no time left shown
  };
  static std::string LiveRow(const RowText& row, std::size_t width);

 private:
  struct Row {
    int id;
    std::string label;
    std::string status;
    bool dropWhenDone;
    bool done = false;
    bool streaming = false;
    bool ended = false;  // done, showing the last stream as it ended
    int acks = 0;
    double elapsed = 0;
    double streamed = -1;
  };
  static std::string PlainText(const Event& e);
  Row* Find(int row);
  void Above(const std::string& line);  // live: a line above the rows
  void Draw();
  void Erase();

  std::FILE* out_;
  ReportForm form_;
  Output sink_;
  std::vector<Row> rows_;
  int drawn_ = 0;  // live rows on the screen below the cursor's line
  bool finished_ = false;
};

}  // namespace molta::batch
