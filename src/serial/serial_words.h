// The serial layer's shared words: the error every part of it raises and
// the line speeds its port offers. Apart from the Qt port (vacomm.h), so that
// the descriptor's calls (tty.h) and the rooms above that only name them
// (link/device.h) need no Qt. Plain C++.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "line_speed.h"

namespace molta {

// Every error the component raises: names the operation, the device path and
// the system's reason, e.g. "open /dev/ttyS0: No such file or directory".
// The device ("/dev/ttyUSB0", or "COM3" when no device stands behind that
// number) and the errno are kept apart too, for a reason the operator can act
// on; code() is 0 where no errno applies.
class SerialError : public std::runtime_error {
 public:
  explicit SerialError(const std::string& what, std::string device = {}, int code = 0)
      : std::runtime_error(what), device_(std::move(device)), code_(code) {}
  const std::string& device() const { return device_; }
  int code() const { return code_; }

 private:
  std::string device_;
  int code_;
};

// Line speeds the component offers: the table every room shares
// (line_speed.h), as br1200..br9600.
using TBaudrate = Baud;
#define MOLTA_TBAUDRATE_NAME(bits) inline constexpr TBaudrate br##bits = Baud::br##bits;
MOLTA_LINE_SPEEDS(MOLTA_TBAUDRATE_NAME)
#undef MOLTA_TBAUDRATE_NAME

// Bits per second of a TBaudrate.
constexpr int BaudrateBits(TBaudrate b) {
  return BitsOf(b);
}

}  // namespace molta
