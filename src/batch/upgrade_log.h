// What the station keeps of each upgrade: a row in its database
// (record.h), a journal entry when asked (journal.h), and the counts its
// status line shows. Fed by the run's main loop (run.cpp): an upgrade that
// begins, and every event of its port. Used from the main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "arguments.h"
#include "events.h"
#include "ports.h"
#include "record.h"

namespace molta::batch {

class UpgradeLog {
 public:
  // molta-batch's own: recording in the station's database when it is there
  // and writable (a fault said on `err`), counting only otherwise.
  static std::unique_ptr<UpgradeLog> ForBatch(const Options& o);

  // `record` may be null (counts only); `release` is MOLTA's.
  UpgradeLog(std::unique_ptr<station::Record> record, std::string release, bool journal,
             std::string root = "/");

  // The upgrade `load` begins on `target`.
  void Started(int load, const PortTarget& target);
  // An event of load's port; Done finishes the upgrade.
  void Seen(int load, const Event& e);

  struct Counts {
    int loading = 0;  // under way and streaming
    int waiting = 0;  // under way, not streaming: waking the loader, or waiting for the device
    int ok = 0, failed = 0;   // ended since start (failed: every end but "Upgrade OK")
    std::string lastFailure;  // "2026-12-14 00:41 KOLMEX0002 at ...: timeout", or ""
  };
  const Counts& Now() const { return counts_; }
  // "loading 1, waiting 0, done 3 (ok 2, failed 1) since start; last failure: ..."
  std::string StatusLine() const;
  // Called when an upgrade begins on `port` (as named), with its row.
  std::function<void(const std::string& port, const station::Upgrade& row)> onStarted;
  // Called after every change of the counts.
  std::function<void()> onChange;
  // Why the record could not be written, once per fault ("" when fine).
  std::function<void(const std::string&)> onFault;

 private:
  struct Under {
    station::Upgrade row;
    bool streaming = false;
    double streamStarted = -1;  // port's seconds at the stream's start
  };
  void Recount();

  std::unique_ptr<station::Record> record_;
  const std::string release_;
  const std::string crc_;
  const bool journal_;
  const std::string root_;
  std::map<int, Under> under_;
  Counts counts_;
};

// --history: the station's record as the options ask. 0, or 1 when the
// database cannot be read (said on `err`).
int PrintHistory(const Options& o);

}  // namespace molta::batch
