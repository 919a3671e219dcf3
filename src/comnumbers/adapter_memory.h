// The machine's memory of which COM number each USB serial adapter keeps:
// a small text file shared by the window, molta-batch and every user who
// may open serial ports.
//
// Where. <root>/var/lib/molta/com-numbers when that folder exists (the
// package makes it, group dialout, setgid and group-writable, so that every
// member of the group reads and replaces the file); else, where MOLTA runs
// uninstalled, the user's own state folder ($XDG_STATE_HOME/molta, by
// default ~/.local/state/molta), made on the first write.
//
// The file. One line per adapter, four fields separated by tabs: the COM
// number, the adapter's identity (one word: machine.h), what it calls
// itself, and when it was last seen (UTC, ISO 8601), e.g.
//   COM3<TAB>usb-0403:6001-A10K2LQ9-if00-port0<TAB>FT232R USB UART
//   A10K2LQ9<TAB>2026-12-13T09:30:00Z
// Lines starting with "#" and blank lines are passed over. The file holds
// no path: what it says is only ever compared with what sysfs says, so a
// file that a user can write can make MOLTA open nothing it would not open
// anyway.
//
// Many at once. Update() holds an exclusive flock on "com-numbers.lock"
// beside the file while it reads, lets the caller change the records, and,
// when they changed, writes a new file beside the old one and renames it
// over it (fsync'd first): a reader, locked or not, sees the old file or
// the new one, never a half-written one. The lock is waited for 2 s at the
// most; without it nothing is written.
//
// Faults. Nothing is followed or read that is not a plain file: the file
// and the lock are opened with O_NOFOLLOW and O_NONBLOCK and checked with
// fstat; a file over 64 KiB is not read. A line that cannot be read (or
// repeats a number or an identity) is dropped, and the file as it was is
// kept beside it as "com-numbers.bad" when the good lines are written back.
// A file that cannot be read at all leaves the caller without memory. Each
// of these is said in `note`, one line the operator is shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace molta {

struct RememberedAdapter {
  int number = 0;             // 1..8
  std::string identity;       // one word
  std::string label;          // what it calls itself
  std::int64_t lastSeen = 0;  // seconds since the epoch, UTC
};

class AdapterMemory {
 public:
  // The file under `root` as described above (the user's folder is taken
  // from the environment).
  static std::filesystem::path DefaultFile(const std::filesystem::path& root);

  explicit AdapterMemory(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& File() const { return file_; }

  struct Result {
    std::vector<RememberedAdapter> records;  // as they stand after the change
    std::string note;                        // what went wrong, for the operator; empty if nothing
    bool saved = false;                      // a new file was written
  };
  // Reads the records under the lock, hands them to `change`, and writes
  // them when it returns true. Never throws for the file's sake.
  Result Update(const std::function<bool(std::vector<RememberedAdapter>&)>& change);

  // The file's text for `records` (sorted by number), and the records of a
  // text; `bad` gets the numbers of the lines that could not be read.
  static std::string Format(const std::vector<RememberedAdapter>& records);
  static std::vector<RememberedAdapter> Parse(const std::string& text, std::vector<int>* bad);
  // "2026-12-13T09:30:00Z", and back (-1 when it is not one).
  static std::string TimeText(std::int64_t t);
  static std::int64_t ParseTime(const std::string& text);

 private:
  std::filesystem::path file_;
};

}  // namespace molta
