// COM numbers of a test's own: COM number n is the path a template gives
// with "%d" replaced by n - 1 ("/tmp/molta-serial-x/port%d": COM1 is
// ".../port0"), for a window's FormOptions::portPath.
#pragma once

#include <functional>
#include <string>

#include "com_number.h"

namespace molta::test {

inline std::function<std::string(ComNumber)> PortsAt(std::string tmpl) {
  return [tmpl = std::move(tmpl)](ComNumber n) {
    std::string p = tmpl;
    if (const auto at = p.find("%d"); at != std::string::npos)
      p.replace(at, 2, std::to_string(n.Index()));
    return p;
  };
}

}  // namespace molta::test
