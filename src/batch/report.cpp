/*
 * Turns the events posted by the port threads into one of three outputs: compact JSON lines,
 * timestamped plain lines, or a live table of rows redrawn in place with terminal escapes. Show
 * picks the path by form. In the live form, Status, Progress and Done update a row, and every
 * other kind is printed above the rows by Above, which erases the rows, writes the line and
 * redraws them. Erase and Draw share drawn_, the number of rows now on screen, so the cursor can
 * be moved back up over them. All writes go through sink_, whose callback reports lines it could
 * not print, in the same form.
 */
#include "report.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

#include "image.h"

namespace molta::batch {
namespace {

// Rounds to whole seconds and drops the hours below one hour: 3725.4 gives "1:02:05" and 75 gives
// "01:15".
std::string Clock(double seconds) {
  // Written as a negated comparison so that NaN, like a negative value, also shows as "--:--".
  if (!(seconds >= 0)) return "--:--";
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

// A name or a text from outside (a port's path, the system's words) as a
// terminal shows it harmlessly: its control characters, C1's included,
// written as "\x1b".
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8 a C1 control is the byte 0xC2 followed by 0x80 to 0x9F; both bytes are replaced by
    // one escape of the second, so C2 9B becomes "\x9b".
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    // Other bytes of 0x80 and above pass unchanged, so ordinary UTF-8 text stays readable; only
    // bytes below 0x20 and DEL are escaped.
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += static_cast<char>(c);
      continue;
    }
    char buf[8];
    // The ++i consumes the C1 pair's second byte, so it is not examined again as a character of
    // its own.
    std::snprintf(buf, sizeof buf, "\\x%02x", c1 ? static_cast<unsigned char>(text[++i]) : c);
    out += buf;
  }
  return out;
}

std::string Label(const Event& e) {
  // The device is shown in parentheses only when it is known and differs from the name the port
  // was given.
  if (e.device.empty() || e.device == e.port) return e.port;
  return e.port + " (" + e.device + ")";
}

int Percent(int acks) {
  // Clamping keeps the result between 0 and 100 even if more acknowledgements arrive than
  // expected; the integer division truncates.
  return std::clamp(acks, 0, ExpectedAcks) * 100 / ExpectedAcks;
}

std::size_t TerminalWidth(std::FILE* out) {
  winsize ws{};
  // Falls back to 80 columns when the output is not a terminal or reports a width of zero.
  if (::ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string ResultText(Result r) {
  switch (r) {
    case Result::Ok:
      return "done: Upgrade OK";
    case Result::Failed:
      return "FAILED";
    case Result::TimedOut:
      return "FAILED: timed out";
    case Result::Unplugged:
      return "dropped: unplugged";
    case Result::Stopped:
      return "stopped";
  }
  // Reached only by a value outside the enumerators listed above.
  return "FAILED";
}

std::string Counts(const Tally& t) {
  std::string s = std::to_string(t[Result::Ok]) + " upgraded";
  // Ok always leads as "upgraded"; the other results are named by index and listed only when
  // non-zero, so counts {2,0,0,1,0} give "2 upgraded, 1 unplugged".
  static const char* const kNames[] = {"", "failed", "timed out", "unplugged", "stopped"};
  for (int i = 1; i < kResults; ++i)
    if (t.count[static_cast<size_t>(i)] > 0)
      s += ", " + std::to_string(t.count[static_cast<size_t>(i)]) + " " + kNames[i];
  return s;
}

// "2 devices: 2 upgraded; 3 attempts: 2 upgraded, 1 unplugged".
std::string TallyText(const Event& e) {
  const int devices = e.devices.Total(), attempts = e.attempts.Total();
  return std::to_string(devices) + (devices == 1 ? " device: " : " devices: ") + Counts(e.devices) +
         "; " + std::to_string(attempts) + (attempts == 1 ? " attempt: " : " attempts: ") +
         Counts(e.attempts);
}

}  // namespace

std::string Reporter::TimeStamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // Writes the milliseconds after the n characters strftime produced: a tv_nsec of 123456789
  // appends ".123".
  std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
  return buf;
}

std::string Reporter::Json(const Event& e, const std::string& time) {
  // Indexed by the Event::Kind value, so this order must follow the enum's.
  static const char* const kKinds[] = {"appeared", "status",  "progress",  "stopping",
                                       "error",    "lost",    "done",      "tally",
                                       "watching", "waiting", "unanswered"};
  QJsonObject o;
  o["time"] = QString::fromStdString(time);
  o["event"] = kKinds[static_cast<int>(e.kind)];
  // The attempt counts go at the top level, one key per ResultName, and the per-device counts go
  // in a nested "devices" object.
  if (e.kind == Event::Kind::Tally) {
    // Upgrades by how they ended, and under "devices" each device by its last.
    QJsonObject devices;
    for (int i = 0; i < kResults; ++i) {
      const char* name = ResultName(static_cast<Result>(i));
      o[name] = e.attempts.count[static_cast<size_t>(i)];
      devices[name] = e.devices.count[static_cast<size_t>(i)];
    }
    o["devices"] = devices;
  } else if (e.kind == Event::Kind::Watching) {
    o["message"] = QString::fromStdString(e.text);
  } else {
    o["port"] = QString::fromStdString(e.port);
    o["device"] = QString::fromStdString(e.device);
    // Elapsed seconds are rounded to milliseconds: 1.23456 becomes 1.235.
    o["elapsed"] = std::round(e.elapsed * 1000) / 1000;
    // The engine's texts are 8-bit; an error from the system is UTF-8.
    const QString text =
        e.kind == Event::Kind::Status
            ? QString::fromLatin1(e.text.data(), static_cast<qsizetype>(e.text.size()))
            : QString::fromStdString(e.text);
    switch (e.kind) {
      case Event::Kind::Status:
        o["status"] = text;
        break;
      case Event::Kind::Progress:
        o["acks"] = e.acks;
        o["of"] = ExpectedAcks;
        o["percent"] = Percent(e.acks);
        break;
      case Event::Kind::Done:
        o["result"] = ResultName(e.result);
        o["acks"] = e.acks;
        // "opened" appears only when false, so a normal Done carries no such key.
        if (!e.opened) o["opened"] = false;
        break;
      default:
        o["message"] = text;
        break;
    }
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string Reporter::Plain(const Event& e) {
  return Printable(PlainText(e));
}

std::string Reporter::PlainText(const Event& e) {
  const std::string who = Label(e) + ": ";
  switch (e.kind) {
    case Event::Kind::Appeared:
      return who + "appeared: " + e.text;
    case Event::Kind::Status:
      return who + e.text;
    case Event::Kind::Progress:
      return who + std::to_string(Percent(e.acks)) + "% (" + std::to_string(e.acks) + " of " +
             std::to_string(ExpectedAcks) + " acknowledgements)";
    case Event::Kind::Stopping:
      return who + e.text;
    case Event::Kind::Error:
      return who + "error: " + e.text;
    case Event::Kind::Lost:
      return who + "device lost: " + e.text;
    case Event::Kind::Done:
      if (!e.opened) return who + ResultText(e.result) + ": the port was not opened";
      // The last stream as it ended, not the bar the engine has emptied.
      return who + ResultText(e.result) + " after " + Clock(e.elapsed) +
             (e.acks > 0 ? " (stream " + std::to_string(Percent(e.acks)) + "%, " +
                               std::to_string(e.acks) + " acknowledgements)"
                         : "") +
             ", port closed";
    case Event::Kind::Tally:
      return "tally: " + TallyText(e);
    case Event::Kind::Watching:
      return e.text;
    case Event::Kind::Waiting:
    case Event::Kind::NoAnswer:
      return who + e.text;
  }
  return {};
}

std::string Reporter::LiveRow(const RowText& row, std::size_t width) {
  // A row without a bar shows 0% and an empty bar.
  const int pct = row.bar ? Percent(row.acks) : 0;
  // One mark per full ten percent: 57% gives five '#' and five '-'.
  const int filled = std::clamp(pct / 10, 0, 10);
  std::string bar = "[";
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(10 - filled), '-');
  bar += "] ";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3d%%", pct);
  std::string tail = std::string(buf) + "  " + Clock(row.elapsed);
  // Estimates the time left from the rate so far. A stream starts at acks 1, so acks-1
  // acknowledgements took `streamed` seconds. With 30 seconds and 11 acks that is 3 seconds each,
  // times the acknowledgements still to come. Requiring acks > 1 avoids dividing by zero.
  if (row.bar && row.acks > 1 && row.streamed > 0 && row.acks < ExpectedAcks) {
    const double left = row.streamed * (ExpectedAcks - row.acks) / (row.acks - 1);
    tail += "  " + Clock(left) + " left";
  }
  std::string label = row.label;
  // Pads every label to the widest one so the columns line up; a longer label is never cut here.
  label.resize(std::max(row.labelWidth, label.size()), ' ');
  // Narrower and narrower, the time left kept to the last: the bar goes,
  // then the status's padding, then the status's end, then the label's.
  std::string status = row.status;
  // The status is padded to 31 columns so that the bars of different rows line up.
  status.resize(std::max<std::size_t>(31, status.size()), ' ');
  std::string line = label + "  " + status + " " + bar + tail;
  if (line.size() <= width) return line;
  line = label + "  " + status + " " + tail;
  if (line.size() <= width) return line;
  line = label + "  " + row.status + " " + tail;
  if (line.size() <= width) return line;
  // The space left once the label, the two-space gap, the one space before the tail and the tail
  // itself are counted.
  const std::size_t fixed = label.size() + 3 + tail.size();
  if (fixed < width) return label + "  " + row.status.substr(0, width - fixed) + " " + tail;
  // Last resort: the label is cut so the tail still fits; on a very narrow terminal the whole line
  // is simply cut to the width.
  line = label.substr(0, width > tail.size() + 1 ? width - tail.size() - 1 : 0) + " " + tail;
  if (line.size() > width) line.resize(width);
  return line;
}

// A linear search that returns null for an id never added, or for a row already dropped.
Reporter::Row* Reporter::Find(int row) {
  for (Row& r : rows_)
    if (r.id == row) return &r;
  return nullptr;
}

Reporter::Reporter(std::FILE* out, ReportForm form)
    : out_(out), form_(form), sink_(out, [form](long lines) {
        const std::string what = "molta-batch: " + std::to_string(lines) +
                                 (lines == 1 ? " line" : " lines") +
                                 " not printed: the output was not read in time";
        if (form == ReportForm::Json) {
          QJsonObject o;
          o["time"] = QString::fromStdString(TimeStamp());
          o["event"] = "dropped";
          o["lines"] = static_cast<qint64>(lines);
          return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n";
        }
        return (form == ReportForm::Plain ? TimeStamp() + " " : std::string()) + what + "\n";
      }) {}

void Reporter::Flush() {
  sink_.Finish(std::chrono::milliseconds(500), std::chrono::seconds(2));
}

void Reporter::AddRow(int row, const std::string& label, bool dropWhenDone) {
  // Only the live form keeps rows; the other forms print each event as it comes.
  if (form_ != ReportForm::Live) return;
  rows_.push_back(Row{row, Printable(label), "Ready", dropWhenDone});
  if (form_ == ReportForm::Live) Draw();
}

void Reporter::Show(int row, const Event& e) {
  if (form_ == ReportForm::Json) {
    sink_.Write(Json(e, TimeStamp()) + "\n");
    return;
  }
  if (form_ == ReportForm::Plain) {
    const std::string text = Plain(e);
    if (!text.empty()) sink_.Write(TimeStamp() + " " + text + "\n");
    return;
  }
  Row* r = Find(row);
  switch (e.kind) {
    case Event::Kind::Status:
      if (r) {
        r->status = e.text;
        // This status text marks the start of a stream; acks starts at 1 to match the estimate's
        // acks-1 count in LiveRow.
        r->streaming = e.text == "Sending data...";
        if (r->streaming) r->acks = 1;
      }
      break;
    case Event::Kind::Progress:
      if (r) r->acks = e.acks;
      break;
    case Event::Kind::Done:
      if (r) {
        r->done = true;
        r->streaming = false;
        // The last stream as it ended: the engine has emptied its bar.
        r->ended = e.acks > 0;
        r->acks = e.acks;
        r->elapsed = e.elapsed;
        r->streamed = -1;
        if (e.result != Result::Ok) r->status = ResultText(e.result);
        // A row marked to drop when done leaves the table and is printed once as a permanent line
        // above it.
        if (r->dropWhenDone) {
          Erase();
          // Copied before the erase, because r points into rows_ and the erase invalidates it.
          const RowText text{r->label, r->label.size(), r->status, r->ended,
                             r->acks,  r->elapsed,      -1};
          rows_.erase(rows_.begin() + (r - rows_.data()));
          sink_.Write(LiveRow(text, TerminalWidth(out_) - 1) + "\n");
          Draw();
          return;
        }
      }
      break;
    default:
      // Above already redraws, so this returns without drawing a second time.
      Above(Plain(e));
      return;
  }
  Draw();
}

void Reporter::Refresh(const std::vector<Live>& now) {
  if (form_ != ReportForm::Live) return;
  for (const Live& l : now) {
    // Finished rows ignore the polled values and keep the figures their Done gave them.
    if (Row* r = Find(l.row); r && !r->done) {
      // Acknowledgements are taken from polling only during a stream; between streams the row
      // keeps its last count.
      if (r->streaming) r->acks = l.acks;
      r->elapsed = l.elapsed;
      r->streamed = l.streamed;
    }
  }
  Draw();
}

void Reporter::Above(const std::string& line) {
  Erase();
  sink_.Write(line + "\n");
  Draw();
}

void Reporter::Erase() {
  if (drawn_ == 0) return;
  // Up to the first row, and clear from there down.
  sink_.Write("\033[" + std::to_string(drawn_) + "A\r\033[J");
  drawn_ = 0;
}

void Reporter::Draw() {
  // Once Finish has run, the table is never redrawn.
  if (finished_) return;
  const std::size_t width = TerminalWidth(out_) - 1;  // never wrap: the rows would drift
  std::size_t labelWidth = 0;
  for (const Row& r : rows_) labelWidth = std::max(labelWidth, r.label.size());
  std::string text;
  // Moves up over the rows already drawn and rewrites each one in place; ESC[K clears what is left
  // of each old line.
  if (drawn_ > 0) text += "\033[" + std::to_string(drawn_) + "A";
  for (const Row& r : rows_) {
    const RowText row{r.label,
                      labelWidth,
                      r.status,
                      r.streaming || r.ended,
                      r.acks,
                      r.elapsed,
                      r.streaming ? r.streamed : -1.0};
    text += "\r\033[K" + LiveRow(row, width) + "\n";
  }
  // Clears any leftover lines below when the table now has fewer rows than before.
  text += "\033[J";
  sink_.Write(text);
  drawn_ = static_cast<int>(rows_.size());
}

void Reporter::Finish() {
  // The rows stay on the screen as they are; what follows goes below them.
  drawn_ = 0;
  // Together with drawn_ = 0, this makes later Erase and Draw calls do nothing.
  finished_ = true;
}

}  // namespace molta::batch
