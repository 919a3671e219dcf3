/*
 * Keeps the station's upgrade history in one SQLite table. Open readies a connection for its Mode,
 * and Begin inserts a row marked "running" that End later completes. MarkInterrupted turns rows
 * still running, left by a station that ended, into "interrupted" ones. Select maps result rows
 * into Upgrade values for Latest and List, while CountSince and IntegrityCheck give summaries.
 * Every failure leaves its text, prefixed with the path, in error_.
 */
#include "record.h"

#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "image.h"

namespace molta::station {
namespace {

// The table, as molta-station.conf(5) documents it. user_version 1: this
// layout; a later one adds columns and says so there.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS upgrades ("
    " id INTEGER PRIMARY KEY,"
    " started TEXT NOT NULL,"
    " ended TEXT,"
    " machine TEXT,"
    " socket TEXT,"
    " vendor TEXT,"
    " product TEXT,"
    " serial TEXT,"
    " com TEXT,"
    " release TEXT,"
    " image_crc32 TEXT,"
    " attempts INTEGER,"
    " result TEXT NOT NULL,"
    " stream_seconds REAL);"
    "CREATE INDEX IF NOT EXISTS upgrades_started ON upgrades (started);"
    "PRAGMA user_version = 1;";

// Select reads columns by position, 0 to 13, in exactly this order.
constexpr const char* kColumns =
    "id, started, ended, machine, socket, vendor, product, serial, com, release, image_crc32, "
    "attempts, result, stream_seconds";

// A prepared statement that finalizes itself.
class Statement {
 public:
  // When prepare fails, s_ stays null and the object tests false; finalizing null does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  // Empty text can be stored as NULL. SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` need
  // not outlive the bind.
  void Text(int i, const std::string& v, bool nullWhenEmpty = false) {
    if (nullWhenEmpty && v.empty())
      sqlite3_bind_null(s_, i);
    else
      sqlite3_bind_text(s_, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  std::string Column(int i) const {
    // A NULL column gives an empty string. The length comes from column_bytes, called after
    // column_text, so text with embedded nulls is kept whole.
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)))
             : std::string();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

}  // namespace

// Fixed-width UTC text ending in "Z", so string order is time order. The >= comparisons on
// `started` in List and CountSince rely on that.
std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The milliseconds come from the same time point as the seconds: 12.345 s since the epoch gives
  // 345.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// The zlib CRC-32 of the compiled-in firmware image, as eight lower-case hex digits padded with
// zeros.
std::string FirmwareImageCrc32() {
  const std::string_view image = FirmwareImage();
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(image.data()),
                            static_cast<uInt>(image.size()));
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc));
  return buf;
}

// Empty when gethostname fails. Passing one byte less than the buffer keeps the name terminated if
// it is truncated.
std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::unique_ptr<Record> Record::Open(const std::string& path, Mode mode, std::string* error) {
  const int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                    : mode == Mode::Create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                           : SQLITE_OPEN_READWRITE;
  sqlite3* db = nullptr;
  // NOMUTEX leaves this connection without SQLite's own locking, so it must not be used by two
  // threads at once.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  // Once wrapped, the destructor closes the handle on any later failure.
  std::unique_ptr<Record> r(new Record(db, path));
  // Another writer's transaction is waited for, a second at most.
  sqlite3_busy_timeout(db, 1000);
  // A row is written at a time and a few read at a time: a cache of 256 KiB
  // a connection (SQLite's default is 2 MiB) keeps a station that runs for
  // months at the same memory once its database has outgrown it; the
  // system's own page cache holds the file.
  const bool ok =
      r->Exec("PRAGMA cache_size = -256") &&
      (mode == Mode::ReadOnly
           ? r->Exec("SELECT count(*) FROM upgrades")
           : r->Exec("PRAGMA journal_mode = WAL") && r->Exec("PRAGMA synchronous = FULL") &&
                 (mode == Mode::Existing ? r->Exec("SELECT count(*) FROM upgrades")
                                         : r->Exec(kSchema)));
  // ReadOnly and Existing only check, by counting its rows, that the table exists. Create runs the
  // schema, which its IF NOT EXISTS clauses make harmless on an existing file.
  if (!ok) {
    *error = r->error_;
    return nullptr;
  }
  return r;
}

Record::~Record() {
  sqlite3_close(db_);
}

// SQLite's own message is preferred when exec provides one.
bool Record::Exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error_ = path_ + ": " + (message ? message : sqlite3_errmsg(db_));
  sqlite3_free(message);
  return false;
}

// The row starts as 'running' with no end, and vendor, product, serial and com are NULL when
// empty. The new row id is returned, or 0 on failure, which SQLite never picks as a rowid by
// itself.
std::int64_t Record::Begin(const Upgrade& u) {
  Statement s(db_,
              "INSERT INTO upgrades (started, machine, socket, vendor, product, serial, com, "
              "release, image_crc32, attempts, result) VALUES (?,?,?,?,?,?,?,?,?,?,'running')");
  if (!s) {
    error_ = path_ + ": " + sqlite3_errmsg(db_);
    return 0;
  }
  s.Text(1, u.started);
  s.Text(2, u.machine);
  s.Text(3, u.socket);
  s.Text(4, u.vendor, true);
  s.Text(5, u.product, true);
  s.Text(6, u.serial, true);
  s.Text(7, u.com, true);
  s.Text(8, u.release);
  s.Text(9, u.imageCrc32);
  sqlite3_bind_int(s.get(), 10, u.attempts);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    error_ = path_ + ": " + sqlite3_errmsg(db_);
    return 0;
  }
  return sqlite3_last_insert_rowid(db_);
}

// Fills in the end of the row Begin returned. An id with no row changes nothing and still returns
// true.
bool Record::End(std::int64_t id, const Upgrade& u) {
  Statement s(db_,
              "UPDATE upgrades SET ended = ?, attempts = ?, result = ?, stream_seconds = ? "
              "WHERE id = ?");
  if (!s) {
    error_ = path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  s.Text(1, u.ended);
  sqlite3_bind_int(s.get(), 2, u.attempts);
  s.Text(3, u.result);
  // A negative time is stored as NULL, which Select reads back as -1.
  if (u.streamSeconds < 0)
    sqlite3_bind_null(s.get(), 4);
  else
    sqlite3_bind_double(s.get(), 4, u.streamSeconds);
  sqlite3_bind_int64(s.get(), 5, id);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    error_ = path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// `where` is pasted into the SQL text; the callers here pass literals.
std::vector<Upgrade> Record::Select(const char* where, const std::string& arg) {
  std::vector<Upgrade> rows;
  const std::string sql = std::string("SELECT ") + kColumns + " FROM upgrades " + where;
  Statement s(db_, sql.c_str());
  if (!s) {
    error_ = path_ + ": " + sqlite3_errmsg(db_);
    return rows;
  }
  // The single placeholder is bound only when `arg` is not empty.
  if (!arg.empty()) s.Text(1, arg);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    Upgrade u;
    u.id = sqlite3_column_int64(s.get(), 0);
    u.started = s.Column(1);
    u.ended = s.Column(2);
    u.machine = s.Column(3);
    u.socket = s.Column(4);
    u.vendor = s.Column(5);
    u.product = s.Column(6);
    u.serial = s.Column(7);
    u.com = s.Column(8);
    u.release = s.Column(9);
    u.imageCrc32 = s.Column(10);
    u.attempts = sqlite3_column_int(s.get(), 11);
    u.result = s.Column(12);
    // A NULL stream time becomes -1, the same mark End stores as NULL.
    u.streamSeconds =
        sqlite3_column_type(s.get(), 13) == SQLITE_NULL ? -1 : sqlite3_column_double(s.get(), 13);
    rows.push_back(std::move(u));
  }
  // Rows read before an error are still returned, with error_ set.
  if (rc != SQLITE_DONE) error_ = path_ + ": " + sqlite3_errmsg(db_);
  return rows;
}

// BEGIN IMMEDIATE takes the write lock before the read, so no other writer can start or end an
// upgrade between the select and the update. The returned rows are therefore exactly those the
// update changes.
std::vector<Upgrade> Record::MarkInterrupted() {
  if (!Exec("BEGIN IMMEDIATE")) return {};
  const std::vector<Upgrade> running = Select("WHERE result = 'running' ORDER BY id", {});
  Statement s(db_,
              "UPDATE upgrades SET result = 'interrupted', ended = ? WHERE result = 'running'");
  // All rows, and the copies returned, share one end time.
  const std::string now = UtcNow();
  if (s) s.Text(1, now);
  // `!s` is tested first, so a failed prepare never reaches step. Any failure rolls back and
  // returns no rows.
  if (!s || sqlite3_step(s.get()) != SQLITE_DONE || !Exec("COMMIT")) {
    error_ = path_ + ": " + sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return {};
  }
  // The copies are changed in memory rather than read again.
  std::vector<Upgrade> marked = running;
  for (Upgrade& u : marked) {
    u.result = "interrupted";
    u.ended = now;
  }
  return marked;
}

// The ten newest rows, newest first.
std::vector<Upgrade> Record::Latest() {
  return Select("ORDER BY id DESC LIMIT 10", {});
}

// A day "YYYY-MM-DD" sorts below every timestamp of that day, because they share it as a prefix,
// so the whole day is included.
std::vector<Upgrade> Record::List(const std::string& since) {
  return Select(since.empty() ? "ORDER BY id" : "WHERE started >= ? ORDER BY id", since);
}

// The counts are keyed by result text, and results with no rows are absent.
std::map<std::string, long> Record::CountSince(const std::string& since) {
  std::map<std::string, long> counts;
  Statement s(db_, "SELECT result, count(*) FROM upgrades WHERE started >= ? GROUP BY result");
  if (!s) {
    error_ = path_ + ": " + sqlite3_errmsg(db_);
    return counts;
  }
  s.Text(1, since);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    counts[s.Column(0)] = static_cast<long>(sqlite3_column_int64(s.get(), 1));
  if (rc != SQLITE_DONE) error_ = path_ + ": " + sqlite3_errmsg(db_);
  return counts;
}

// SQLite answers "ok" when it finds nothing; otherwise each problem row goes on its own line. An
// empty answer, as after a failed prepare, becomes "no answer: " followed by SQLite's message.
std::string Record::IntegrityCheck() {
  Statement s(db_, "PRAGMA integrity_check");
  std::string out;
  while (s && sqlite3_step(s.get()) == SQLITE_ROW) out += (out.empty() ? "" : "\n") + s.Column(0);
  return out.empty() ? "no answer: " + std::string(sqlite3_errmsg(db_)) : out;
}

}  // namespace molta::station
