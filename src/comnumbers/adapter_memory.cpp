#include "adapter_memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace molta {
namespace fs = std::filesystem;

namespace {

constexpr off_t kLargestFile = 64 * 1024;
constexpr auto kLockWait = std::chrono::seconds(2);
constexpr const char* kOtherName = "has another name (a hard link), not used";

std::string Why(int err) {
  return std::strerror(err);
}

// A descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int OpenNoFollow(const fs::path& p, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The lock beside the file, held while the object lives; an empty string
// from Take() means it is held.
class Lock {
 public:
  std::string Take(const fs::path& file, bool wait) {
    const fs::path at = file.string() + ".lock";
    // Read-only is enough for flock, so a lock file another user made is
    // usable whatever its mode.
    fd_ = OpenNoFollow(at, O_RDONLY | O_CREAT, 0644);
    if (fd_ < 0) return at.string() + ": " + Why(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return at.string() + ": not a plain file";
    // Another name of some other file (a hard link someone made in the
    // shared folder): neither used nor changed.
    if (st.st_nlink != 1) return at.string() + ": " + kOtherName;
    // Made here under a strict umask: others must be able to open it too.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0644) != 0644) ::fchmod(fd_, 0644);
    // Held for microseconds by whoever has it: wait for it, a while at most.
    const auto end =
        std::chrono::steady_clock::now() + (wait ? kLockWait : std::chrono::seconds(0));
    auto step = std::chrono::milliseconds(1);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return at.string() + ": " + Why(errno);
      if (std::chrono::steady_clock::now() >= end) {
        busy_ = true;
        return at.string() +
               (wait ? ": held by another program for over 2 s" : ": held by another program");
      }
      std::this_thread::sleep_for(step);
      step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    held_ = true;
    return {};
  }
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);  // lets the flock go
  }
  bool Held() const { return held_; }
  bool Busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  bool busy_ = false;  // another program holds it
};

// The file's text; `error` says why it could not be read ("" when it does
// not exist yet, which is no fault).
std::string ReadFile(const fs::path& file, std::string* error, bool* exists) {
  *exists = false;
  Fd fd(OpenNoFollow(file, O_RDONLY));
  if (!fd) {
    if (errno != ENOENT)
      *error = file.string() + ": " + (errno == ELOOP ? "a link, not read" : Why(errno));
    return {};
  }
  *exists = true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = file.string() + ": not a plain file";
    return {};
  }
  if (st.st_nlink != 1) {
    *error = file.string() + ": " + kOtherName;
    return {};
  }
  if (st.st_size > kLargestFile) {
    *error = file.string() + ": larger than 64 KiB";
    return {};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = file.string() + ": " + Why(errno);
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kLargestFile)) {
      *error = file.string() + ": larger than 64 KiB";
      return {};
    }
  }
  return text;
}

// Writes `text` to a new file beside `file` and renames it over `file`.
std::string WriteFile(const fs::path& file, const std::string& text) {
  std::string tmpl = file.parent_path().string();
  tmpl += "/.";
  tmpl += file.filename().string();
  tmpl += ".XXXXXX";
  const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return file.parent_path().string() + ": " + Why(errno);
  Fd fd(raw);
  const auto fail = [&](const std::string& what) {
    const std::string why = what + ": " + Why(errno);
    ::unlink(tmpl.c_str());
    return why;
  };
  // Readable by all: every user of the machine's ports reads it.
  if (::fchmod(fd.get(), 0644) != 0) return fail(tmpl);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(tmpl);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(tmpl);
  if (::rename(tmpl.c_str(), file.c_str()) != 0) return fail(file.string());
  // The rename is in the folder: synced too, or a power cut could bring
  // the old file back.
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return file.parent_path().string() + ": " + Why(errno);
  return {};
}

// The temporary files WriteFile makes beside `file` (".com-numbers.XXXXXX",
// ".com-numbers.bad.XXXXXX") that a writer left when it crashed: under the
// lock, no other writer is at work, so every one there is a leftover. Only
// this user's own go: in a folder several users share, another's file that
// looks like one is not ours to delete (root's look included).
void ClearLeftovers(const fs::path& file) {
  const std::string dot = "." + file.filename().string();
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (!d) return;
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    for (const std::string& prefix : {dot + ".", dot + ".bad."})
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) gone.push_back(name);
  }
  ::closedir(d);
  const uid_t me = ::geteuid();
  for (const std::string& name : gone) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == me)
      ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

// An identity as machine.h writes them: one word, odd bytes as "%XX", a
// twin's serial number and socket joined by "@".
bool IsIdentity(const std::string& s) {
  return !s.empty() && s.size() <= 2048 && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '.' || c == '_' || c == '+' || c == '-' || c == ':' ||
           c == '%' || c == '@';
  });
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trimmed(std::string s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  std::size_t from = 0;
  while (from < s.size() && IsBlank(s[from])) ++from;
  return s.substr(from);
}

// A line's fields: tab-separated as MOLTA writes them, each trimmed; a line
// with no tab at all (spaces put in by an editor) by its words, the label
// being every word between the identity and the time.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  if (line.find('\t') != std::string::npos) {
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      f.push_back(
          Trimmed(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at)));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    return f;
  }
  std::istringstream words(line);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  if (w.size() < 4) return w;
  std::string label = w[2];
  for (std::size_t i = 3; i + 1 < w.size(); ++i) label += " " + w[i];
  return {w[0], w[1], label, w.back()};
}

bool IsLabel(const std::string& s) {
  return !s.empty() && s.size() <= 1024 && std::none_of(s.begin(), s.end(), [](char c) {
    return std::iscntrl(static_cast<unsigned char>(c));
  });
}

}  // namespace

AdapterMemory::Place AdapterMemory::DefaultPlace(const fs::path& root) {
  const fs::path machine = root / "var/lib/molta";
  std::error_code ec;
  if (fs::is_directory(machine, ec)) return {machine / "com-numbers", false, {}};
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return {fs::path(state) / "molta/com-numbers", true, {}};
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return {fs::path(home) / ".local/state/molta/com-numbers", true, {}};
  // The machine's folder is the package's to make, with the group and mode
  // every user needs; made here (by root, say, from a job with no HOME) it
  // would be root's, and every other user's numbers would be dropped.
  return {{},
          false,
          "COM numbers are not kept: " + machine.string() +
              " is missing (the package makes it) and neither XDG_STATE_HOME nor HOME is set"};
}

std::string AdapterMemory::TimeText(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  tm utc{};
  gmtime_r(&tt, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::int64_t AdapterMemory::ParseTime(const std::string& text) {
  // Exactly "YYYY-MM-DDTHH:MM:SSZ".
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return -1;
  }
  tm utc{};
  utc.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  utc.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  utc.tm_mday = std::stoi(text.substr(8, 2));
  utc.tm_hour = std::stoi(text.substr(11, 2));
  utc.tm_min = std::stoi(text.substr(14, 2));
  utc.tm_sec = std::stoi(text.substr(17, 2));
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
      utc.tm_min > 59 || utc.tm_sec > 60)
    return -1;
  const time_t t = timegm(&utc);
  return t < 0 ? -1 : static_cast<std::int64_t>(t);
}

std::string AdapterMemory::Format(const std::vector<RememberedAdapter>& records) {
  std::vector<RememberedAdapter> sorted = records;
  std::sort(
      sorted.begin(), sorted.end(),
      [](const RememberedAdapter& a, const RememberedAdapter& b) { return a.number < b.number; });
  std::string text =
      "# MOLTA: the COM number each USB serial adapter keeps, present or not.\n"
      "# One line per adapter, tab-separated: COM number, identity, what it calls\n"
      "# itself, last seen (UTC). Written by MOLTA under com-numbers.lock; to free\n"
      "# a number: molta-batch --forget COMn.\n";
  for (const RememberedAdapter& r : sorted)
    text +=
        r.number.Name() + "\t" + r.identity + "\t" + r.label + "\t" + TimeText(r.lastSeen) + "\n";
  return text;
}

std::vector<RememberedAdapter> AdapterMemory::Parse(const std::string& text,
                                                    std::vector<int>* bad) {
  std::vector<RememberedAdapter> out;
  std::set<ComNumber> numbers;
  std::set<std::string> identities;
  std::istringstream in(text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text);
  int lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    line = Trimmed(std::move(line));
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = Fields(line);
    RememberedAdapter r;
    const std::optional<ComNumber> number = f.empty() ? std::nullopt : ComNumber::Parse(f[0]);
    const bool ok = f.size() == 4 && number && IsIdentity(f[1]) && IsLabel(f[2]) &&
                    (r.lastSeen = ParseTime(f[3])) >= 0;
    if (ok) {
      r.number = *number;
      r.identity = f[1];
      r.label = f[2];
    }
    if (!ok || numbers.count(r.number) || identities.count(r.identity)) {
      if (bad) bad->push_back(lineNo);
      continue;
    }
    numbers.insert(r.number);
    identities.insert(r.identity);
    out.push_back(std::move(r));
  }
  return out;
}

AdapterMemory::Result AdapterMemory::Update(
    const std::function<bool(std::vector<RememberedAdapter>&)>& change, bool waitForLock) {
  Result result;
  const fs::path& file = place_.file;
  if (file.empty()) {
    change(result.records);
    result.note = place_.why;
    result.kept = false;
    return result;
  }
  std::error_code ec;
  const fs::path dir = file.parent_path();
  // The user's own folder is made on the first write; with no folder there
  // is nothing to read or lock yet.
  if (!fs::is_directory(dir, ec)) {
    if (!change(result.records)) return result;
    if (!place_.ownFolder) {
      result.note = "COM numbers are not kept: " + dir.string() + ": no such folder";
      result.kept = false;
      return result;
    }
    fs::create_directories(dir, ec);
    if (ec) {
      result.note = "COM numbers are not kept: " + dir.string() + ": " + ec.message();
      result.kept = false;
      return result;
    }
    result.records.clear();
  }

  Lock lock;
  const std::string lockFault = lock.Take(file, waitForLock);
  if (lock.Held()) ClearLeftovers(file);
  std::string readFault;
  bool exists = false;
  const std::string text = ReadFile(file, &readFault, &exists);
  std::vector<int> bad;
  if (readFault.empty()) result.records = Parse(text, &bad);
  const bool changed = change(result.records);

  if (!readFault.empty()) {
    result.note = readFault + "; COM numbers of adapters are not remembered";
    result.kept = false;
    return result;
  }
  std::string badNote;
  if (!bad.empty()) {
    badNote = file.string() + ": line " + std::to_string(bad.front());
    if (bad.size() > 1) badNote += " and " + std::to_string(bad.size() - 1) + " more";
    badNote += " not understood, passed over";
  }
  if (!changed && bad.empty()) return result;
  if (!lock.Held()) {
    result.note =
        (badNote.empty() ? "" : badNote + "; ") + "COM numbers are not kept: " + lockFault;
    result.busy = lock.Busy();
    result.kept = false;
    return result;
  }
  if (!bad.empty()) {
    const fs::path keep = file.string() + ".bad";
    if (const std::string why = WriteFile(keep, text); !why.empty()) {
      result.note = badNote + "; not rewritten (" + why + ")";
      result.kept = false;
      return result;
    }
    badNote += " (the file as it was is in " + keep.filename().string() + ")";
  }
  if (const std::string why = WriteFile(file, Format(result.records)); !why.empty()) {
    result.note = (badNote.empty() ? "" : badNote + "; ") + "COM numbers are not kept: " + why;
    result.kept = false;
    return result;
  }
  result.saved = true;
  result.note = badNote;
  return result;
}

}  // namespace molta
