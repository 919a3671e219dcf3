// The machine's memory of which COM number each USB serial adapter keeps:
// a small text file shared by the window, molta-batch and every user who
// may open serial ports.
//
// Where. <root>/var/lib/molta/com-numbers when that folder exists (the
// package makes it, group dialout, setgid and group-writable, so that every
// member of the group reads and replaces the file; MOLTA never makes it
// itself); else, where MOLTA runs uninstalled, the user's own state folder
// ($XDG_STATE_HOME/molta, by default ~/.local/state/molta), made on the
// first write. With neither (a job run with no HOME), nothing is kept, and
// every look says so.
//
// The file. One line per adapter, four fields separated by tabs: the COM
// number, the adapter's identity (one word: machine.h), what it calls
// itself, and when it was last seen (UTC, ISO 8601), e.g.
//   COM3<TAB>usb-0403:6001-A10K2LQ9-if00-port0<TAB>FT232R USB UART
//   A10K2LQ9<TAB>2026-12-13T09:30:00Z
// Lines starting with "#" and blank lines are passed over; a file saved by
// hand reads the same (CRLF endings, spaces around the fields or in place
// of the tabs, a byte-order mark). The file holds
// no path: what it says is only ever compared with what sysfs says, so a
// file that a user can write can make MOLTA open nothing it would not open
// anyway.
//
// Many at once. Update() holds an exclusive flock on "com-numbers.lock"
// beside the file while it reads, lets the caller change the records, and,
// when they changed, writes a new file beside the old one and renames it
// over it (the file fsync'd first, the folder after): a reader, locked or
// not, sees the old file or the new one, never a half-written one. The lock
// is waited for 2 s at the most, or not at all (a window's thread); without
// it nothing is written. Under the lock, the temporary files of a writer
// that crashed are cleared.
//
// Faults. Nothing is followed or read that is not a plain file with one
// name: the file and the lock are opened with O_NOFOLLOW and O_NONBLOCK and
// checked with fstat (a hard link to another file is refused, and that file
// left as it is); a file over 64 KiB is not read. A line that cannot be read (or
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

#include "com_number.h"

namespace molta {

struct RememberedAdapter {
  ComNumber number;
  std::string identity;       // one word
  std::string label;          // what it calls itself
  std::int64_t lastSeen = 0;  // seconds since the epoch, UTC
};

class AdapterMemory {
 public:
  // Where the memory is kept under `root`, as described above (the user's
  // folder is taken from the environment): the file, whether its folder is
  // the user's own (made when missing), or, with no file, why nothing is kept.
  struct Place {
    std::filesystem::path file;
    bool ownFolder = false;
    std::string why;
  };
  static Place DefaultPlace(const std::filesystem::path& root);

  explicit AdapterMemory(Place place) : place_(std::move(place)) {}
  // A file given by name: its folder must exist.
  explicit AdapterMemory(std::filesystem::path file) : place_{std::move(file), false, {}} {}
  const std::filesystem::path& File() const { return place_.file; }

  struct Result {
    std::vector<RememberedAdapter> records;  // as they stand after the change
    std::string note;                        // what went wrong, for the operator; empty if nothing
    bool saved = false;                      // a new file was written
    bool busy = false;  // nothing written only because another program held the lock
    bool kept = true;   // read, and written where it had to be: nothing is lost
  };
  // Reads the records under the lock, hands them to `change`, and writes
  // them when it returns true. With `waitForLock` false, a lock held by
  // another program is not waited for (nothing is written then). Never
  // throws for the file's sake.
  Result Update(const std::function<bool(std::vector<RememberedAdapter>&)>& change,
                bool waitForLock = true);

  // The file's text for `records` (sorted by number), and the records of a
  // text; `bad` gets the line numbers of the lines that could not be read.
  static std::string Format(const std::vector<RememberedAdapter>& records);
  static std::vector<RememberedAdapter> Parse(const std::string& text, std::vector<int>* bad);
  // "2026-12-13T09:30:00Z", and back (-1 when it is not one).
  static std::string TimeText(std::int64_t t);
  static std::int64_t ParseTime(const std::string& text);

 private:
  Place place_;
};

}  // namespace molta
