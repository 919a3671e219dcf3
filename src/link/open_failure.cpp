/*
 * Turns a failed open into words the operator can act on. OpenFailureReason cuts the operation's
 * name off the error text and adds a second line with the usual fix for the errno. ReopenRefusal
 * gives the shorter clause that a reopen's waiting text ends with. When the port is busy, both ask
 * who holds it: LockHolder looks in /proc/locks, and ReopenRefusal falls back to DeviceHolders,
 * which scans other processes' open descriptors.
 */
#include "open_failure.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace molta {
namespace {

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

std::string LockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // "1: FLOCK  ADVISORY  WRITE 4242 00:05:87 0 EOF": the file by its file
  // system's device (hexadecimal major:minor) and inode.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream w(line);
    std::string id, kind, mode, access, file;
    long pid = 0;
    // Only FLOCK entries with a positive pid count, so other lock kinds and lines whose second
    // word is not FLOCK are skipped.
    if (!(w >> id >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || pid <= 0)
      continue;
    unsigned ma = 0, mi = 0;
    unsigned long ino = 0;
    // The lock is on the node file itself, so its field is matched against st_dev and st_ino, not
    // st_rdev. For example, "00:05:87" gives major 0 and minor 5 (read as hexadecimal) and inode
    // 87 (read as decimal).
    if (std::sscanf(file.c_str(), "%x:%x:%lu", &ma, &mi, &ino) != 3) continue;
    if (makedev(ma, mi) != st.st_dev || ino != st.st_ino) continue;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
    // The first matching lock wins; an empty or unreadable comm gives "a program".
    return (name.empty() ? "a program" : name) + " (pid " + std::to_string(pid) + ")";
  }
  return {};
}

std::string DeviceHolders(const std::string& path) {
  struct stat dev {};
  if (::stat(path.c_str(), &dev) != 0 || !S_ISCHR(dev.st_mode)) return {};
  std::string out;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      continue;
    // This process is skipped, so a descriptor of its own is never named as a holder.
    if (std::stol(pid) == static_cast<long>(::getpid())) continue;
    std::error_code fdEc;
    // fdEc keeps a directory this user cannot read from ending the scan; that process is simply
    // not seen.
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != dev.st_rdev)
        continue;
      std::string name;
      std::ifstream comm(proc.path() / "comm");
      std::getline(comm, name);
      out += (out.empty() ? "" : ", ") + (name.empty() ? "a program" : name) + " (pid " + pid + ")";
      // Each process is named once, however many descriptors it has on the device.
      break;
    }
  }
  return out;
}

std::string ReopenRefusal(const std::string& path, std::string_view what, int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return "no permission to open " + path +
             " (add yourself to the dialout group and log in again)";
    case EBUSY:
    case EAGAIN: {
      std::string holder = LockHolder(path);
      // No flock was found (for instance, the holder set TIOCEXCL instead), so open descriptors
      // are the next way to find a holder.
      if (holder.empty()) holder = DeviceHolders(path);
      return holder.empty() ? "another program holds it" : "it is held by " + holder;
    }
    default:
      break;
  }
  std::string why(what);
  // Other errors keep only the system's words: "open /dev/ttyUSB0: Input/output error" becomes
  // "Input/output error".
  if (const auto at = why.find(": "); at != std::string::npos) why = why.substr(at + 2);
  return why;
}

std::string OpenFailureReason(std::string_view what, const std::string& device, int code,
                              std::optional<ComNumber> com) {
  // The operation's name ("open", "flock") means nothing to the operator:
  // the text starts at the device.
  std::string reason(what);
  // For example, "open /dev/ttyS0: No such file or directory" with device "/dev/ttyS0" becomes
  // "/dev/ttyS0: No such file or directory". When the device is not in the text, the whole text is
  // kept.
  if (!device.empty())
    if (const auto at = what.find(device); at != std::string_view::npos)
      reason = std::string(what.substr(at));

  std::string fix;
  switch (code) {
    case EACCES:
    case EPERM:
      // The console's refusal carries its own way out.
      if (!ContainsNoCase(reason, "not a port to load"))
        fix =
            "Add yourself to the dialout group and log in again (sudo usermod -aG dialout "
            "$USER).";
      break;
    case EBUSY:   // TIOCEXCL set by the holder
    case EAGAIN:  // its flock (EWOULDBLOCK)
      if (const std::string holder = device.empty() ? "" : LockHolder(device); !holder.empty())
        fix = "Another program holds the port: " + holder + ".";
      else
        fix = "Another program holds the port.";
      break;
    case ENOENT:  // no node at all
    case ENODEV:  // no device behind the number
    case ENXIO:   // a node whose device is gone
    case EIO:     // a ttyS placeholder without a UART
      // A text that already explains the absence gets no second line repeating it.
      if (!ContainsNoCase(reason, "no serial port") && !ContainsNoCase(reason, "waiting for"))
        fix = com ? "No serial port at " + com->Name() + "." : "No serial port there.";
      break;
    default:
      break;
  }
  return fix.empty() ? reason : reason + "\n" + fix;
}

}  // namespace molta
