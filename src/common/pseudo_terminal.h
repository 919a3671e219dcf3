// Whether a device is a pseudo-terminal's slave, told by its device number
// (Unix98 majors 136..143, the old BSD ones 3), never by its name: the one
// answer the serial layer, the COM numbers and the resolve of a device share.
// Plain C++ and POSIX.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

namespace molta {

inline bool IsPseudoTerminal(dev_t rdev) {
  const unsigned m = major(rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

}  // namespace molta
