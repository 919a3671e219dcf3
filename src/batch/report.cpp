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

std::string Clock(double seconds) {
  if (!(seconds >= 0)) return "--:--";
  const long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string Label(const BatchEvent& e) {
  if (e.device.empty() || e.device == e.port) return e.port;
  return e.port + " (" + e.device + ")";
}

int Percent(int acks) {
  return std::clamp(acks, 0, ExpectedAcks) * 100 / ExpectedAcks;
}

std::size_t TerminalWidth(std::FILE* out) {
  winsize ws{};
  if (::ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

std::string ResultText(BatchResult r) {
  switch (r) {
    case BatchResult::Ok:
      return "done: Upgrade OK";
    case BatchResult::Failed:
      return "FAILED";
    case BatchResult::TimedOut:
      return "FAILED: timed out";
    case BatchResult::Unplugged:
      return "dropped: unplugged";
    case BatchResult::Stopped:
      return "stopped";
  }
  return "FAILED";
}

std::string TallyText(const BatchEvent& e) {
  std::string s = std::to_string(e.tally[0]) + " upgraded";
  static const char* const kNames[] = {"", "failed", "timed out", "unplugged", "stopped"};
  for (int i = 1; i < 5; ++i)
    if (e.tally[i] > 0) s += ", " + std::to_string(e.tally[i]) + " " + kNames[i];
  return s;
}

}  // namespace

std::string Reporter::TimeStamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
  return buf;
}

std::string Reporter::Json(const BatchEvent& e, const std::string& time) {
  static const char* const kKinds[] = {"appeared", "status", "progress", "stopping",
                                       "error",    "lost",   "done",     "tally"};
  QJsonObject o;
  o["time"] = QString::fromStdString(time);
  o["event"] = kKinds[static_cast<int>(e.kind)];
  if (e.kind == BatchEvent::Kind::Tally) {
    for (int i = 0; i < 5; ++i) o[BatchResultName(static_cast<BatchResult>(i))] = e.tally[i];
  } else {
    o["port"] = QString::fromStdString(e.port);
    o["device"] = QString::fromStdString(e.device);
    o["elapsed"] = std::round(e.elapsed * 1000) / 1000;
    // The engine's texts are 8-bit; an error from the system is UTF-8.
    const QString text =
        e.kind == BatchEvent::Kind::Status
            ? QString::fromLatin1(e.text.data(), static_cast<qsizetype>(e.text.size()))
            : QString::fromStdString(e.text);
    switch (e.kind) {
      case BatchEvent::Kind::Status:
        o["status"] = text;
        break;
      case BatchEvent::Kind::Progress:
        o["acks"] = e.acks;
        o["of"] = ExpectedAcks;
        o["percent"] = Percent(e.acks);
        break;
      case BatchEvent::Kind::Done:
        o["result"] = BatchResultName(e.result);
        o["acks"] = e.acks;
        break;
      default:
        o["message"] = text;
        break;
    }
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::string Reporter::Plain(const BatchEvent& e) {
  const std::string who = Label(e) + ": ";
  switch (e.kind) {
    case BatchEvent::Kind::Appeared:
      return who + "appeared: " + e.text;
    case BatchEvent::Kind::Status:
      return who + e.text;
    case BatchEvent::Kind::Progress:
      return who + std::to_string(Percent(e.acks)) + "% (" + std::to_string(e.acks) + " of " +
             std::to_string(ExpectedAcks) + " acknowledgements)";
    case BatchEvent::Kind::Stopping:
      return who + e.text;
    case BatchEvent::Kind::Error:
      return who + "error: " + e.text;
    case BatchEvent::Kind::Lost:
      return who + "device lost: " + e.text;
    case BatchEvent::Kind::Done:
      return who + ResultText(e.result) + " after " + Clock(e.elapsed) + ", port closed";
    case BatchEvent::Kind::Tally:
      return "tally: " + TallyText(e);
  }
  return {};
}

std::string Reporter::LiveRow(const std::string& label, std::size_t labelWidth,
                              const std::string& status, bool streaming, int acks, double elapsed,
                              double streamed, std::size_t width) {
  std::string line = label;
  line.resize(std::max(labelWidth, label.size()), ' ');
  std::string st = status;
  st.resize(std::max<std::size_t>(31, st.size()), ' ');
  line += "  " + st + " [";
  const int pct = streaming ? Percent(acks) : 0;
  const int filled = pct / 10;
  line += std::string(static_cast<std::size_t>(filled), '#') +
          std::string(static_cast<std::size_t>(10 - filled), '-') + "] ";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3d%%", pct);
  line += buf;
  line += "  " + Clock(elapsed);
  if (streaming && acks > 1 && streamed > 0 && acks < ExpectedAcks) {
    const double left = streamed * (ExpectedAcks - acks) / (acks - 1);
    line += "  " + Clock(left) + " left";
  }
  if (line.size() > width) line.resize(width);
  return line;
}

Reporter::Row* Reporter::Find(int row) {
  for (Row& r : rows_)
    if (r.id == row) return &r;
  return nullptr;
}

void Reporter::AddRow(int row, const std::string& label, bool dropWhenDone) {
  rows_.push_back(Row{row, label, "Ready", dropWhenDone});
  if (form_ == ReportForm::Live) Draw();
}

void Reporter::Event(int row, const BatchEvent& e) {
  if (form_ == ReportForm::Json) {
    std::fprintf(out_, "%s\n", Json(e, TimeStamp()).c_str());
    std::fflush(out_);
    return;
  }
  if (form_ == ReportForm::Plain) {
    const std::string text = Plain(e);
    if (!text.empty()) std::fprintf(out_, "%s %s\n", TimeStamp().c_str(), text.c_str());
    std::fflush(out_);
    return;
  }
  Row* r = Find(row);
  switch (e.kind) {
    case BatchEvent::Kind::Status:
      if (r) {
        r->status = e.text;
        r->streaming = e.text == "Sending data...";
        if (r->streaming) r->acks = 1;
      }
      break;
    case BatchEvent::Kind::Progress:
      if (r) r->acks = e.acks;
      break;
    case BatchEvent::Kind::Done:
      if (r) {
        r->done = true;
        r->streaming = false;
        r->elapsed = e.elapsed;
        r->streamed = -1;
        if (e.result != BatchResult::Ok) r->status = ResultText(e.result);
        if (r->dropWhenDone) {
          Erase();
          const std::string label = r->label;
          const std::string status = r->status;
          const double elapsed = r->elapsed;
          rows_.erase(rows_.begin() + (r - rows_.data()));
          std::fprintf(
              out_, "%s\n",
              LiveRow(label, label.size(), status, false, 0, elapsed, -1, TerminalWidth(out_))
                  .c_str());
          Draw();
          return;
        }
      }
      break;
    default:
      Above(Plain(e));
      return;
  }
  Draw();
}

void Reporter::Refresh(const std::vector<Live>& now) {
  if (form_ != ReportForm::Live) return;
  for (const Live& l : now) {
    if (Row* r = Find(l.row); r && !r->done) {
      if (r->streaming) r->acks = l.acks;
      r->elapsed = l.elapsed;
      r->streamed = l.streamed;
    }
  }
  Draw();
}

void Reporter::Above(const std::string& line) {
  Erase();
  std::fprintf(out_, "%s\n", line.c_str());
  Draw();
}

void Reporter::Erase() {
  if (drawn_ == 0) return;
  // Up to the first row, and clear from there down.
  std::fprintf(out_, "\033[%dA\r\033[J", drawn_);
  drawn_ = 0;
}

void Reporter::Draw() {
  if (finished_) return;
  const std::size_t width = TerminalWidth(out_) - 1;  // never wrap: the rows would drift
  std::size_t labelWidth = 0;
  for (const Row& r : rows_) labelWidth = std::max(labelWidth, r.label.size());
  std::string text;
  if (drawn_ > 0) text += "\033[" + std::to_string(drawn_) + "A";
  for (const Row& r : rows_) {
    text +=
        "\r\033[K" +
        LiveRow(r.label, labelWidth, r.status, r.streaming, r.acks, r.elapsed, r.streamed, width) +
        "\n";
  }
  text += "\033[J";
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  drawn_ = static_cast<int>(rows_.size());
}

void Reporter::Finish() {
  // The rows stay on the screen as they are; what follows goes below them.
  drawn_ = 0;
  finished_ = true;
}

}  // namespace molta::batch

namespace molta {

const char* BatchResultName(BatchResult r) {
  switch (r) {
    case BatchResult::Ok:
      return "ok";
    case BatchResult::Failed:
      return "failed";
    case BatchResult::TimedOut:
      return "timeout";
    case BatchResult::Unplugged:
      return "unplugged";
    case BatchResult::Stopped:
      return "stopped";
  }
  return "failed";
}

}  // namespace molta
