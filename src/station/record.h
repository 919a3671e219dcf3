// The station's record: one row per upgrade in an SQLite database
// (/var/lib/molta/station.db), which molta-station and molta-batch write
// and the line's own tools read (molta-station.conf(5) documents the table).
//
// How it works. A row is inserted when an upgrade begins (result
// 'running', no end) and finished when it ends, each in a transaction of
// its own. The database is in WAL mode with synchronous=FULL: a
// transaction that has returned is on the disk, and a process killed or a
// power cut at any moment leaves the database whole, at its last
// transaction. A row still 'running' when the station starts again was cut
// short (a crash, a hung station the watchdog restarted, a power cut):
// MarkInterrupted() says so. A writer waits for another's transaction at
// most a second. Plain C++ over libsqlite3; no Qt.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace molta::station {

// One upgrade, as a row of the table `upgrades`.
struct Upgrade {
  std::int64_t id = 0;
  std::string started;     // UTC, ISO 8601: "2026-12-14T00:41:07.123Z"
  std::string ended;       // "" while under way
  std::string machine;     // the host's name
  std::string socket;      // the socket's /dev/serial/by-path name, or the device's name
  std::string vendor;      // USB vendor id ("0525"), "" when not an adapter
  std::string product;     // USB product id ("a4a7")
  std::string serial;      // the adapter's USB serial number
  std::string com;         // "COM3", "" when it has none
  std::string release;     // MOLTA's release
  std::string imageCrc32;  // the image's CRC-32, 8 lower-case hex digits
  int attempts = 0;        // streams begun
  std::string result = "running";
  double streamSeconds = -1;  // the last stream's time; < 0: none (NULL)
};

// "2026-12-14T00:41:07.123Z" for now.
std::string UtcNow();
// CRC-32 (zlib's, as `crc32` and `cksum -a crc32b` give it) of the
// firmware image MOLTA carries, as 8 hex digits.
std::string FirmwareImageCrc32();
// The host's name.
std::string MachineName();

class Record {
 public:
  enum class Mode {
    Create,    // open, making the file and the table when missing (the station)
    Existing,  // open a database that is there, for writing (molta-batch)
    ReadOnly,  // read it (--history)
  };
  // The record, or nullptr with `error` saying why ("PATH: why").
  static std::unique_ptr<Record> Open(const std::string& path, Mode mode, std::string* error);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Inserts the upgrade as begun; its id, or 0 (Error() says why).
  std::int64_t Begin(const Upgrade& u);
  // Finishes row `id` with u's ended, attempts, result and stream time.
  bool End(std::int64_t id, const Upgrade& u);
  // Rows left 'running' become 'interrupted' (ended: now); they are
  // returned as they now stand.
  std::vector<Upgrade> MarkInterrupted();
  // Every row, oldest first; since "YYYY-MM-DD": those started that UTC day
  // or later.
  std::vector<Upgrade> List(const std::string& since = {});
  // How many of the upgrades begun since `since` stand at each result
  // ("ok", "running", ...): one query on the index, whatever the day's
  // number of rows.
  std::map<std::string, long> CountSince(const std::string& since);
  // The ten last upgrades begun, newest first.
  std::vector<Upgrade> Latest();
  // "ok" or what PRAGMA integrity_check found.
  std::string IntegrityCheck();
  const std::string& Error() const { return error_; }

 private:
  explicit Record(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  bool Exec(const char* sql);
  std::vector<Upgrade> Select(const char* sql, const std::string& arg);
  sqlite3* db_;
  std::string path_;
  std::string error_;
};

}  // namespace molta::station
