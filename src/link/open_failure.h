// Why a port did not open, in words the operator can act on.
//
// How it works. "Can't open specified port" stays the one text on the status
// line; this builds what goes beside it, on the status bar's tooltip and its
// accessible description: the device and the system's words
// ("/dev/ttyUSB0: Permission denied"), and on a second line the usual fix for
// the usual causes (no device at that COM number, no permission, another
// program holding the port). Plain C++; the window passes what the serial
// layer's error carries.
#pragma once

#include <string>
#include <string_view>

namespace molta {

// `what` is the error's whole text ("open /dev/ttyS0: No such file or
// directory"), `device` the device it names (empty when unknown), `code` its
// errno (0 when none) and `comNumber` the COM number that was chosen (1..8).
std::string OpenFailureReason(std::string_view what, const std::string& device, int code,
                              int comNumber);

}  // namespace molta
