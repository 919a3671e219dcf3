#include "ports.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "arguments.h"
#include "comports.h"

namespace molta::batch {
namespace {

// The kernel's table of tty drivers: "name /dev/node major minor[-minor] type".
struct Driver {
  unsigned major;
  unsigned minorFrom, minorTo;
  std::string type;
};
std::vector<Driver> TtyDrivers() {
  std::vector<Driver> out;
  std::ifstream in("/proc/tty/drivers");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, node, minors, type;
    unsigned major = 0;
    if (!(words >> name >> node >> major >> minors >> type)) continue;
    Driver d{major, 0, 0, type};
    const auto dash = minors.find('-');
    try {
      d.minorFrom = static_cast<unsigned>(std::stoul(minors.substr(0, dash)));
      d.minorTo = dash == std::string::npos
                      ? d.minorFrom
                      : static_cast<unsigned>(std::stoul(minors.substr(dash + 1)));
    } catch (...) {
      continue;
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace

bool IsSerialDevice(unsigned major, unsigned minor) {
  const std::vector<Driver> drivers = TtyDrivers();
  if (drivers.empty()) {
    // No /proc: the usual majors of serial ports and pseudo-terminal slaves.
    return (major == 4 && minor >= 64) || major == 188 || major == 166 || major == 204 ||
           (major >= 136 && major <= 143) || major == 3;
  }
  for (const Driver& d : drivers) {
    if (d.major != major || minor < d.minorFrom || minor > d.minorTo) continue;
    return d.type == "serial" || d.type.rfind("pty:slave", 0) == 0;
  }
  return false;
}

std::string ResolvePorts(const std::vector<std::string>& ports, const std::string& root,
                         std::vector<PortTarget>* targets) {
  targets->clear();
  std::map<dev_t, std::string> seen;  // device number -> the name it was first given by
  std::optional<ComTable> com;
  std::optional<std::vector<SerialDevice>> adapters;
  for (const std::string& p : ports) {
    PortTarget t;
    t.port = p;
    const int n = ComNumber(p);
    if (n < 0) return p + ": COM ports are COM1 to COM8";
    if (n > 0) {
      if (!com) com = LookUpComPorts(root);
      const ComPort& c = com->ports[static_cast<std::size_t>(n - 1)];
      if (c.path.empty()) return p + ": " + c.why;
      t.device = c.name;
      t.open = c.path;
    } else {
      if (p.empty()) return "an empty PORT";
      if (p.find("%d") != std::string::npos) return p + ": not a serial port";
      t.device = p;
      t.open = p;
    }
    struct stat st {};
    if (::stat(t.open.c_str(), &st) != 0) return p + ": " + std::strerror(errno);
    if (!S_ISCHR(st.st_mode) || !IsSerialDevice(major(st.st_rdev), minor(st.st_rdev)))
      return p + ": not a serial port (not a tty)";
    if (const auto it = seen.find(st.st_rdev); it != seen.end()) {
      if (it->second == p) return p + ": named twice";
      return p + ": the same port as " + it->second;
    }
    seen.emplace(st.st_rdev, p);
    // A USB adapter given by its node: opened through its socket's link,
    // which follows it when the kernel names it anew after a replug.
    if (n == 0) {
      if (!adapters) adapters = UsbSerialAdapters(root);
      for (const SerialDevice& a : *adapters)
        if (a.rdev == st.st_rdev && a.linked) t.open = a.path;
    }
    targets->push_back(std::move(t));
  }
  return {};
}

}  // namespace molta::batch
