/*
 * Formats recorded upgrades for output and checks day arguments. FormatHistory picks plain
 * columns, one JSON object per line with empty texts as null, or CSV with a header from kNames and
 * CRLF line ends; Texts must keep the same column order as kNames. IsDay accepts only a real
 * calendar date written as four-digit year, month and day joined by dashes.
 */
#include "history.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace molta::station {
namespace {

// The columns, as the table names them, and each row's text for them.
constexpr std::array<const char*, 14> kNames = {
    "id",     "started", "ended",   "machine",     "socket",   "vendor", "product",
    "serial", "com",     "release", "image_crc32", "attempts", "result", "stream_seconds"};

std::string Seconds(double s) {
  // A negative time means none and becomes an empty cell.
  if (s < 0) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

std::array<std::string, 14> Texts(const Upgrade& u) {
  return {std::to_string(u.id),
          u.started,
          u.ended,
          u.machine,
          u.socket,
          u.vendor,
          u.product,
          u.serial,
          u.com,
          u.release,
          u.imageCrc32,
          std::to_string(u.attempts),
          u.result,
          Seconds(u.streamSeconds)};
}

std::string Csv(const std::string& field) {
  // A spreadsheet takes a cell that begins with one of these for a formula,
  // and a device names itself what it likes: such a text is kept as text.
  const bool formula =
      !field.empty() && std::string_view("=+-@\t\r").find(field[0]) != std::string_view::npos;
  // A cell without a formula start, comma, quote or line break stays bare; otherwise it is quoted,
  // e.g. =SUM(A1) becomes "'=SUM(A1)" and a"b becomes "a""b".
  if (!formula && field.find_first_of(",\"\r\n") == std::string::npos) return field;
  // The apostrophe inside the quotes makes the spreadsheet show the cell as text.
  std::string out = formula ? "\"'" : "\"";
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

QJsonObject JsonRow(const Upgrade& u) {
  const auto text = [](const std::string& s) {
    return s.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(s));
  };
  QJsonObject o;
  o["id"] = static_cast<qint64>(u.id);
  o["started"] = text(u.started);
  o["ended"] = text(u.ended);
  o["machine"] = text(u.machine);
  o["socket"] = text(u.socket);
  o["vendor"] = text(u.vendor);
  o["product"] = text(u.product);
  o["serial"] = text(u.serial);
  o["com"] = text(u.com);
  o["release"] = text(u.release);
  o["image_crc32"] = text(u.imageCrc32);
  o["attempts"] = u.attempts;
  o["result"] = text(u.result);
  // A negative stream time is written as null rather than a number.
  o["stream_seconds"] = u.streamSeconds < 0 ? QJsonValue(QJsonValue::Null) : u.streamSeconds;
  return o;
}

// The person's table: what a line asks first, in columns.
std::string Plain(const std::vector<Upgrade>& rows) {
  const std::array<const char*, 9> head = {
      "STARTED (UTC)", "RESULT", "ATTEMPTS", "STREAM", "SERIAL", "MODEL", "SOCKET", "COM", "IMAGE"};
  std::vector<std::array<std::string, 9>> cells;
  cells.push_back({});
  for (std::size_t i = 0; i < head.size(); ++i) cells[0][i] = head[i];
  for (const Upgrade& u : rows) {
    std::string started = u.started;
    // An ISO timestamp becomes date and time to the second with a space for the T, dropping
    // fractions and zone; shorter texts are shown as they are.
    if (started.size() >= 19) started = started.substr(0, 10) + " " + started.substr(11, 8);
    char stream[32] = "-";
    if (u.streamSeconds >= 0) std::snprintf(stream, sizeof stream, "%.1f s", u.streamSeconds);
    cells.push_back({started, u.result, std::to_string(u.attempts), stream,
                     u.serial.empty() ? "-" : u.serial,
                     u.vendor.empty() ? "-" : u.vendor + ":" + u.product, u.socket,
                     u.com.empty() ? "-" : u.com, u.imageCrc32});
  }
  // Each column is as wide as its longest cell, header included; every cell but the last is padded
  // to that width plus two spaces.
  std::array<std::size_t, 9> width{};
  for (const auto& row : cells)
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string out;
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // The header line is still printed above this note.
  if (rows.empty()) out += "no upgrades recorded\n";
  return out;
}

}  // namespace

std::string FormatHistory(const std::vector<Upgrade>& rows, HistoryForm form) {
  std::string out;
  switch (form) {
    case HistoryForm::Plain:
      return Plain(rows);
    case HistoryForm::Json:
      for (const Upgrade& u : rows)
        out += QJsonDocument(JsonRow(u)).toJson(QJsonDocument::Compact).toStdString() + "\n";
      return out;
    case HistoryForm::Csv:
      for (std::size_t i = 0; i < kNames.size(); ++i)
        out += (i ? "," : "") + std::string(kNames[i]);
      out += "\r\n";
      for (const Upgrade& u : rows) {
        const auto texts = Texts(u);
        for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + Csv(texts[i]);
        out += "\r\n";
      }
      return out;
  }
  return out;
}

bool IsDay(const std::string& day) {
  // The shape is checked first, ten characters with dashes at 4 and 7 and digits elsewhere, so
  // stoi below only ever sees digits.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (const int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(day[i]))) return false;
  std::tm tm{};
  tm.tm_year = std::stoi(day.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(day.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(day.substr(8, 2));
  tm.tm_hour = 12;
  std::tm back = tm;
  ::timegm(&back);
  return back.tm_mday == tm.tm_mday && back.tm_mon == tm.tm_mon && back.tm_year == tm.tm_year;
}

}  // namespace molta::station
