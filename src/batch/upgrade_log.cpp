/*
 * Keeps one row per upgrade, keyed by the caller's load id. Started fills the row and, when a
 * database is open, begins its record. Seen follows that port's events to time the stream and
 * count attempts. On Done it ends the record, journals it when asked, and adds it to ok or failed.
 * After every change, Recount rebuilds the loading and waiting counts from the upgrades still
 * under way. ForBatch records only into a database that is already writable; PrintHistory opens it
 * read-only.
 */
#include "upgrade_log.h"

#include <unistd.h>

#include <cstdio>

#include "comports.h"
#include "history.h"
#include "journal.h"
#include "machine.h"

namespace molta::batch {
namespace {

// Seen compares the status text with this exactly. A different text would count no attempts and no
// stream time.
constexpr const char* kStreaming = "Sending data...";

// What the row says of the device: its socket, USB ids and serial number,
// and its COM number. Nothing is opened; the COM numbers are looked up
// without waiting for another program's hold on them.
void Describe(const PortTarget& t, const std::string& root, station::Upgrade* u) {
  const ResolvedDevice& d = t.device;
  const AdapterIdentity& id = d.adapter;
  u->socket = id.socketIdentity.empty() ? d.name : id.socketIdentity;
  // The model reads "vendor:product", split at its first colon; "0403:6001" gives "0403" and
  // "6001". Without a colon, both stay unset.
  if (const std::size_t colon = id.model.find(':'); colon != std::string::npos) {
    u->vendor = id.model.substr(0, colon);
    u->product = id.model.substr(colon + 1);
  }
  std::string identity;
  if (d.kind == ResolvedDevice::Kind::Adapter) {
    // Matches the adapter by device number. When several match, the last one's serial and identity
    // are kept.
    for (const SerialDevice& a : IdentifiedAdapters(root)) {
      if (a.rdev != d.rdev) continue;
      u->serial = a.serial;
      identity = a.identity;
    }
  }
  // A pseudo-terminal is given no COM number; only adapters and on-board ports are looked up.
  if (d.kind == ResolvedDevice::Kind::PseudoTerminal) return;
  ComLookup how;
  how.waitForLock = false;
  for (const ComPort& p : LookUpComPorts(root, how).ports) {
    const bool adapter =
        !identity.empty() && p.kind == ComPort::Kind::Adapter && p.identity == identity;
    const bool onBoard = p.kind == ComPort::Kind::OnBoard && p.name == d.name;
    // An adapter matches by its identity, an on-board port by its node name; the last match sets
    // the number.
    if (adapter || onBoard) u->com = p.number.Name();
  }
}

}  // namespace

std::unique_ptr<UpgradeLog> UpgradeLog::ForBatch(const Options& o) {
  const std::string path = DatabasePath(o);
  std::unique_ptr<station::Record> record;
  // A missing or unwritable database gives no record and no message; the log then only counts.
  if (::access(path.c_str(), W_OK) == 0) {
    std::string why;
    record = station::Record::Open(path, station::Record::Mode::Existing, &why);
    if (!record) std::fprintf(o.err, "molta-batch: not recorded: %s\n", why.c_str());
  }
  auto log = std::make_unique<UpgradeLog>(std::move(record), MOLTA_VERSION, false, o.root);
  std::FILE* err = o.err;
  log->onFault = [err](const std::string& why) {
    std::fprintf(err, "molta-batch: not recorded: %s\n", why.c_str());
  };
  return log;
}

int PrintHistory(const Options& o) {
  std::string why;
  const auto record = station::Record::Open(DatabasePath(o), station::Record::Mode::ReadOnly, &why);
  if (!record) {
    std::fprintf(o.err, "molta-batch: --history: %s\n", why.c_str());
    return 1;
  }
  const std::vector<station::Upgrade> rows = record->List(o.since);
  if (!record->Error().empty()) {
    std::fprintf(o.err, "molta-batch: --history: %s\n", record->Error().c_str());
    return 1;
  }
  const auto form = o.json  ? station::HistoryForm::Json
                    : o.csv ? station::HistoryForm::Csv
                            : station::HistoryForm::Plain;
  const std::string text = station::FormatHistory(rows, form);
  std::fwrite(text.data(), 1, text.size(), o.out);
  std::fflush(o.out);
  return 0;
}

// The image's CRC is computed once here and copied into every row.
UpgradeLog::UpgradeLog(std::unique_ptr<station::Record> record, std::string release, bool journal,
                       std::string root)
    : record_(std::move(record)),
      release_(std::move(release)),
      crc_(station::FirmwareImageCrc32()),
      journal_(journal),
      root_(std::move(root)) {}

void UpgradeLog::Started(int load, const PortTarget& target) {
  Under& under = under_[load];
  station::Upgrade& u = under.row;
  u.started = station::UtcNow();
  u.machine = station::MachineName();
  u.release = release_;
  u.imageCrc32 = crc_;
  Describe(target, root_, &u);
  if (record_) {
    u.id = record_->Begin(u);
    if (u.id == 0 && onFault) onFault(record_->Error());
  }
  if (onStarted) onStarted(target.port, u);
  Recount();
}

void UpgradeLog::Seen(int load, const Event& e) {
  const auto it = under_.find(load);
  if (it == under_.end()) return;
  Under& under = it->second;
  station::Upgrade& u = under.row;
  if (e.kind == Event::Kind::Status || e.kind == Event::Kind::Lost || e.kind == Event::Kind::Done) {
    const bool streaming = e.kind == Event::Kind::Status && e.text == kStreaming;
    // The stream time is the port's elapsed seconds between entering the streaming status and the
    // first status, Lost or Done after it; a start at 12.5 and a change at 40.0 gives 27.5. A
    // retried stream adds an attempt and overwrites this with the last stream's time.
    if (under.streaming && !streaming) u.streamSeconds = e.elapsed - under.streamStarted;
    if (streaming && !under.streaming) {
      ++u.attempts;
      under.streamStarted = e.elapsed;
    }
    under.streaming = streaming;
  }
  if (e.kind != Event::Kind::Done) {
    Recount();
    return;
  }
  u.ended = station::UtcNow();
  u.result = ResultName(e.result);
  if (record_ && u.id != 0 && !record_->End(u.id, u) && onFault) onFault(record_->Error());
  if (journal_) station::JournalUpgrade(u);
  if (e.result == Result::Ok) {
    ++counts_.ok;
  } else {
    ++counts_.failed;
    // Keeps the end time's first ten characters and the eight from index 11, with a space in place
    // of the character between them.
    counts_.lastFailure = u.ended.substr(0, 10) + " " + u.ended.substr(11, 8) + " " +
                          (u.serial.empty() ? "" : u.serial + " at ") + u.socket + ": " + u.result;
  }
  // Erased before Recount, so a finished upgrade counts as neither loading nor waiting. A later
  // event for this load is ignored at the find.
  under_.erase(it);
  Recount();
}

void UpgradeLog::Recount() {
  counts_.loading = counts_.waiting = 0;
  // Each upgrade under way counts in exactly one of the two, by its streaming flag.
  for (const auto& [load, under] : under_) ++(under.streaming ? counts_.loading : counts_.waiting);
  if (onChange) onChange();
}

std::string UpgradeLog::StatusLine() const {
  const Counts& c = counts_;
  std::string s = "loading " + std::to_string(c.loading) + ", waiting " +
                  std::to_string(c.waiting) + ", done " + std::to_string(c.ok + c.failed) +
                  " (ok " + std::to_string(c.ok) + ", failed " + std::to_string(c.failed) +
                  ") since start";
  if (!c.lastFailure.empty()) s += "; last failure: " + c.lastFailure;
  return s;
}

}  // namespace molta::batch
