#include "open_failure.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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
    if (!(w >> id >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || pid <= 0)
      continue;
    unsigned ma = 0, mi = 0;
    unsigned long ino = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%lu", &ma, &mi, &ino) != 3) continue;
    if (makedev(ma, mi) != st.st_dev || ino != st.st_ino) continue;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
    return (name.empty() ? "a program" : name) + " (pid " + std::to_string(pid) + ")";
  }
  return {};
}

std::string OpenFailureReason(std::string_view what, const std::string& device, int code,
                              std::optional<ComNumber> com) {
  // The operation's name ("open", "flock") means nothing to the operator:
  // the text starts at the device.
  std::string reason(what);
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
      if (!ContainsNoCase(reason, "no serial port") && !ContainsNoCase(reason, "waiting for"))
        fix = com ? "No serial port at " + com->Name() + "." : "No serial port there.";
      break;
    default:
      break;
  }
  return fix.empty() ? reason : reason + "\n" + fix;
}

}  // namespace molta
