/*
 * Keeps one tile per socket for the station's page and turns it into one JSON text. Accepted parks
 * an adapter by port name until Started moves its label and node onto that socket's tile; Seen and
 * Live then reach the tile through its port, and a Done event clears the port so later events miss
 * it. Look empties finished tiles whose device node is gone, and Json writes the tiles, the day's
 * counts and the last upgrades.
 */
#include "board.h"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <ctime>

#include "image.h"

namespace molta::station {
namespace {

QString Q(const std::string& s) {
  return QString::fromStdString(s);
}

// A rule holding *, ? or [ is a pattern, not a socket name, so SetRules gives it no tile up front.
bool Glob(const std::string& s) {
  return s.find_first_of("*?[") != std::string::npos;
}

// "14:05" of a UTC "2026-12-14T14:05:09.123Z", in local time.
std::string LocalClock(const std::string& utc) {
  std::tm tm{};
  if (utc.size() < 19 || !::strptime(utc.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm))
    return utc;
  // timegm reads the parsed fields as UTC and localtime_r moves them to the local zone, e.g.
  // 14:05:09Z becomes 15:05:09 where local time is UTC+1.
  const std::time_t t = ::timegm(&tm);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

const char* ResultWord(batch::Result r) {
  return r == batch::Result::Ok ? "Upgrade OK" : batch::ResultName(r);
}

}  // namespace

void Board::SetRules(const Rules& rules) {
  for (const std::string& s : rules.sockets)
    if (!Glob(s) && !tiles_.count(s)) tiles_[s].socket = s;
}

void Board::Accepted(const SerialDevice& d) {
  accepted_[d.name] = d;
}

void Board::Started(const std::string& port, const Upgrade& row) {
  Tile& t = tiles_[row.socket];
  t.socket = row.socket;
  t.com = row.com;
  t.state = "loading";
  t.status.clear();
  t.percent = -1;
  t.left = -1;
  t.reason.clear();
  t.check.clear();
  t.port = port;
  t.node.clear();
  t.adapter.clear();
  if (const auto it = accepted_.find(port); it != accepted_.end()) {
    t.adapter = it->second.Label();
    t.node = it->second.node;
    accepted_.erase(it);
  }
  if (t.adapter.empty()) t.adapter = row.serial;
  if (!row.vendor.empty()) t.adapter += " (" + row.vendor + ":" + row.product + ")";
}

Board::Tile* Board::ByPort(const std::string& port) {
  // An empty port matches nothing, so a tile whose port was cleared by Done is never found.
  for (auto& [socket, t] : tiles_)
    if (t.port == port && !port.empty()) return &t;
  return nullptr;
}

void Board::Seen(const batch::Event& e) {
  using Kind = batch::Event::Kind;
  Tile* t = ByPort(e.port);
  if (!t) return;
  switch (e.kind) {
    case Kind::Status:
      t->status = e.text;
      if (t->state == "waiting") t->state = "loading";
      // Only the "Sending data..." status keeps a time-left estimate; any other text drops it to
      // unknown.
      if (e.text != "Sending data...") t->left = -1;
      break;
    case Kind::Progress:
      // Acks are clamped to 0..ExpectedAcks before the integer division, so the per cent stays
      // within 0..100.
      t->percent = std::clamp(e.acks, 0, ExpectedAcks) * 100 / ExpectedAcks;
      break;
    case Kind::Lost:
      t->state = "waiting";
      t->reason = e.text;
      t->percent = -1;
      t->left = -1;
      break;
    case Kind::Waiting:
      t->state = "waiting";
      t->check = e.text;
      break;
    case Kind::NoAnswer:
      t->check = e.text;
      break;
    case Kind::Error:
      t->reason = e.text;
      break;
    case Kind::Done: {
      const bool ok = e.result == batch::Result::Ok;
      t->state = ok ? "done" : "failed";
      t->left = -1;
      if (ok) {
        t->status = "Upgrade OK";
        t->percent = 100;
        t->reason.clear();
        t->check.clear();
      } else if (t->reason.empty()) {
        // A reason already set by an earlier Error event is kept over the generic word for the
        // result.
        t->reason = e.result == batch::Result::TimedOut    ? "timed out"
                    : e.result == batch::Result::Unplugged ? "unplugged mid-way"
                    : e.result == batch::Result::Stopped   ? "stopped with the station"
                                                           : "failed";
      }
      std::time_t now = std::time(nullptr);
      std::tm local{};
      ::localtime_r(&now, &local);
      char clock[16];
      std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
      t->last = std::string(ResultWord(e.result)) + " at " + clock;
      // Clearing the port detaches the tile, so events for that port are ignored until the next
      // Started.
      t->port.clear();
      break;
    }
    default:
      break;
  }
}

void Board::Live(const std::string& port, int acks, double streamed) {
  Tile* t = ByPort(port);
  if (!t || streamed < 0 || t->state != "loading") return;
  t->percent = std::clamp(acks, 0, ExpectedAcks) * 100 / ExpectedAcks;
  // Seconds per ack after the first, times the acks still to come: 11 acks in 5 s is 0.5 s per
  // ack, so 40 acks to go give 20 s. Unknown (-1) before a second ack or once all acks are in.
  t->left = acks > 1 && streamed > 0 && acks < ExpectedAcks
                ? streamed * (ExpectedAcks - acks) / (acks - 1)
                : -1;
}

bool Board::Look() {
  bool changed = false;
  for (auto& [socket, t] : tiles_) {
    if ((t.state != "done" && t.state != "failed") || t.node.empty()) continue;
    // A node still present means the adapter is still plugged in; only a missing node empties the
    // tile, and its socket and last result stay.
    if (::access(t.node.c_str(), F_OK) == 0) continue;
    t.state = "empty";
    t.status.clear();
    t.percent = -1;
    t.adapter.clear();
    t.reason.clear();
    t.check.clear();
    t.node.clear();
    changed = true;
  }
  return changed;
}

void Board::Record(const std::map<std::string, long>& today, const std::vector<Upgrade>& last) {
  today_ = today;
  last_ = last;
}

std::string Board::Json() const {
  QJsonArray sockets;
  for (const auto& [socket, t] : tiles_) {
    QJsonObject o;
    o["socket"] = Q(t.socket);
    o["com"] = Q(t.com);
    o["state"] = Q(t.state);
    o["status"] = Q(t.status);
    o["percent"] = t.percent;
    // Seconds left are rounded to the nearest whole second, with -1 kept for unknown.
    o["left"] = t.left < 0 ? -1 : static_cast<int>(t.left + 0.5);
    o["adapter"] = Q(t.adapter);
    o["reason"] = Q(t.reason);
    o["check"] = Q(t.check);
    o["last"] = Q(t.last);
    sockets.append(o);
  }
  QJsonObject today;
  qint64 ok = 0, failed = 0, running = 0;
  for (const auto& [result, n] : today_)
    (result == "ok" ? ok : result == "running" ? running : failed) += n;
  today["ok"] = ok;
  today["failed"] = failed;
  today["running"] = running;
  QJsonArray last;
  for (const Upgrade& u : last_) {
    QJsonObject o;
    o["ended"] = Q(u.ended.empty() ? "" : LocalClock(u.ended));
    o["socket"] = Q(u.socket);
    o["com"] = Q(u.com);
    o["serial"] = Q(u.serial);
    o["result"] = Q(u.result);
    last.append(o);
  }
  QJsonObject all;
  all["station"] = Q(MachineName());
  all["sockets"] = sockets;
  all["today"] = today;
  all["last"] = last;
  return QJsonDocument(all).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace molta::station
