// Why a port did not open, in words the operator can act on.
//
// How it works. "Can't open specified port" stays the window's one text on
// the status line; this builds what goes beside it (the status bar's
// tooltip and accessible description, molta-batch's line): the device and
// the system's words ("/dev/ttyUSB0: Permission denied"), and on a second
// line the usual fix for the usual causes (no device there, no permission,
// another program holding the port: which one, where the system can tell).
// Reads /proc only; plain C++.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "com_number.h"

namespace molta {

// `what` is the error's whole text ("open /dev/ttyS0: No such file or
// directory"), `device` the device it names (empty when unknown), `code` its
// errno (0 when none) and `com` the COM number that was chosen, if the port
// was not named by its path.
std::string OpenFailureReason(std::string_view what, const std::string& device, int code,
                              std::optional<ComNumber> com);

// The program holding the lock (flock) on the device at `path`, as
// "minicom (pid 4242)", from /proc/locks; "" when none does or the system
// cannot tell.
std::string LockHolder(const std::string& path);

// The programs that have the device at `path` open ("ModemManager (pid
// 812)"), as far as /proc lets this user see; "" when none is seen.
std::string DeviceHolders(const std::string& path);

// Why a reopen that found its device could not open it, as the waiting text
// goes on after "waiting for ...; ": "it is held by minicom (pid 4242)",
// "no permission to open /dev/ttyUSB0 ...", or the error's own words.
// `path` is what was opened, `what` and `code` the error's.
std::string ReopenRefusal(const std::string& path, std::string_view what, int code);

}  // namespace molta
