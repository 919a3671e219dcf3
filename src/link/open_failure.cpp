#include "openfailure.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace molta {
namespace {

bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

std::string OpenFailureReason(std::string_view what, const std::string& device, int code,
                              int comNumber) {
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
      fix = "Add yourself to the dialout group and log in again.";
      break;
    case EBUSY:   // TIOCEXCL set by the holder
    case EAGAIN:  // its flock (EWOULDBLOCK)
      fix = "Another program holds the port.";
      break;
    case ENOENT:  // no node at all
    case ENODEV:  // no device behind the number
    case ENXIO:   // a node whose device is gone
    case EIO:     // a ttyS placeholder without a UART
      if (!ContainsNoCase(reason, "no serial port"))
        fix = "No serial port at COM" + std::to_string(comNumber) + ".";
      break;
    default:
      break;
  }
  return fix.empty() ? reason : reason + "\n" + fix;
}

}  // namespace molta
