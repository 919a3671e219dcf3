#include "device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "machine.h"
#include "vacomm.h"

namespace molta {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Refuse(const std::string& port, const std::string& why, int code) {
  throw SerialError("open " + port + ": " + why, port, code);
}

std::string DeviceNumber(dev_t d) {
  return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// The terminals this program runs in: its controlling terminal and the
// terminals its standard streams are, by device number.
std::set<dev_t> OwnTerminals() {
  std::set<dev_t> out;
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  // "pid (comm) state ppid pgrp session tty_nr ...": comm may hold spaces.
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    unsigned long tty = 0;
    if ((rest >> state >> ppid >> pgrp >> session >> tty) && tty != 0)
      out.insert(makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00)));
  }
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st {};
    if (::isatty(fd) && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) out.insert(st.st_rdev);
  }
  return out;
}

std::string ProgramName() {
  return program_invocation_short_name ? program_invocation_short_name : "this program";
}

// The name of the device at the end of `path`'s links.
std::string FinalName(const std::string& path) {
  std::error_code ec;
  const fs::path p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

// What a refusal says of `name` when the operator called it `port`: the
// name only when it is another one ("COM1: /dev/ttyS0 is ...").
std::string Subject(const std::string& name, const std::string& port) {
  return name == port ? "" : name + " is ";
}

// `name` is the console, the kernel's `tty`.
std::string ConsoleText(const std::string& name, const std::string& port, const std::string& tty) {
  return Subject(name, port) +
         "the system console, not a port to load (to load a device through it, " +
         "take console=" + tty + " off the kernel's command line, reboot, and stop its login " +
         "prompt: systemctl stop serial-getty@" + tty + ")";
}

// Why a device must not be loaded whatever it is called; "" when it may.
std::string Refusal(dev_t rdev, const std::string& name, const std::string& port,
                    const fs::path& root) {
  const auto consoles = Consoles(root);
  if (const auto it = consoles.find(rdev); it != consoles.end())
    return ConsoleText(name, port, it->second);
  if (OwnTerminals().count(rdev))
    return Subject(name, port) + "the terminal " + ProgramName() + " runs in, not a port to load";
  return {};
}

// The links from `path` to the device, each as it stands now.
std::vector<LinkStamp> LinksOnTheWay(const std::string& path) {
  std::vector<LinkStamp> links;
  fs::path at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    links.push_back({at.string(), st.st_dev, st.st_ino, st.st_ctim});
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = target.is_absolute() ? target : (at.parent_path() / target).lexically_normal();
  }
  return links;
}

std::int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Driver {
  unsigned major;
  unsigned minorFrom, minorTo;
  std::string type;
};

// The kernel's table of tty drivers: "name /dev/node major minor[-minor] type".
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

// The device at `path`, refused as ResolvePath says; `port` names it in errors.
ResolvedDevice Resolve(const std::string& path, const std::string& port, const fs::path& root) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Refuse(port, std::strerror(errno), errno);
  if (!S_ISCHR(st.st_mode) || !IsSerialDevice(major(st.st_rdev), minor(st.st_rdev)))
    Refuse(port,
           Subject(path, port) +
               "not a serial port (not a tty): name a serial device, such as /dev/ttyUSB0, or "
               "COM1..COM8 (molta-batch --list shows what each stands for)",
           ENOTTY);
  if (const std::string why = Refusal(st.st_rdev, path, port, root); !why.empty())
    Refuse(port, why, EPERM);

  ResolvedDevice d;
  d.port = port;
  d.open = path;
  d.name = path;
  d.rdev = st.st_rdev;
  for (const SerialDevice& a : UsbSerialAdapters(root)) {
    if (a.rdev != st.st_rdev) continue;
    ResolvedDevice adapter = ResolveAdapter(a);
    adapter.port = port;
    return adapter;
  }
  if (IsPseudoTerminal(st.st_rdev)) {
    d.kind = ResolvedDevice::Kind::PseudoTerminal;
    d.reachedBy = path;
    d.links = LinksOnTheWay(path);
    d.chosenAt = RealtimeNs();
    d.label = "pseudo-terminal " + FinalName(path);
    return d;
  }
  d.label = path;
  return d;
}

FoundAgain FindAdapter(const ResolvedDevice& d, const fs::path& root) {
  FoundAgain found;
  const std::vector<SerialDevice> adapters = UsbSerialAdapters(root);
  std::vector<const SerialDevice*> same;
  for (const SerialDevice& a : adapters) {
    const bool it =
        d.serialIdentity.empty()
            ? a.serialIdentity.empty() && a.socketIdentity == d.socketIdentity && a.model == d.model
            : a.serialIdentity == d.serialIdentity;
    if (it) same.push_back(&a);
  }
  // Clones that share a serial number: the one in its socket.
  if (same.size() > 1)
    std::erase_if(same,
                  [&](const SerialDevice* a) { return a->socketIdentity != d.socketIdentity; });
  if (same.size() == 1) {
    ResolvedDevice again = d;
    again.open = same[0]->path;
    again.name = same[0]->name;
    again.rdev = same[0]->rdev;
    found.device = std::move(again);
    return found;
  }
  const bool stranger = std::any_of(adapters.begin(), adapters.end(), [&](const SerialDevice& a) {
    return !a.socket.empty() && a.socket == d.socket;
  });
  found.waiting = "waiting for " + d.label;
  if (stranger)
    found.waiting += "; another adapter is in its socket";
  else if (!same.empty())
    found.waiting += "; more than one adapter has its serial number";
  else if (d.serialIdentity.empty())
    found.waiting += " in its socket (without a USB serial number it is known by its socket)";
  else
    found.waiting += "; it is not plugged in";
  return found;
}

// A pseudo-terminal again: through a link made anew since it was chosen.
FoundAgain FindPseudoTerminal(const ResolvedDevice& d, const fs::path& root) {
  FoundAgain found;
  if (d.links.empty()) {
    found.waiting = "waiting in vain: " + d.reachedBy +
                    " is a pseudo-terminal, never opened again by its number (name the link its "
                    "program makes instead)";
    return found;
  }
  found.waiting = "waiting for " + d.reachedBy + " to lead to the device again";
  const std::vector<LinkStamp> now = LinksOnTheWay(d.reachedBy);
  const bool anew = std::any_of(now.begin(), now.end(), [&](const LinkStamp& l) {
    return std::find(d.links.begin(), d.links.end(), l) == d.links.end();
  });
  if (!anew) return found;
  struct stat st {};
  if (::stat(d.reachedBy.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
      !Refusal(st.st_rdev, d.reachedBy, d.reachedBy, root).empty())
    return found;
  ResolvedDevice again = d;
  again.rdev = st.st_rdev;
  again.links = now;
  again.chosenAt = RealtimeNs();
  again.label = "pseudo-terminal " + FinalName(d.reachedBy);
  found.device = std::move(again);
  return found;
}

FoundAgain FindNode(const ResolvedDevice& d) {
  FoundAgain found;
  struct stat st {};
  if (::stat(d.open.c_str(), &st) != 0) {
    found.waiting = "waiting for " + d.open + " to come back";
  } else if (!S_ISCHR(st.st_mode) || st.st_rdev != d.rdev) {
    found.waiting = "waiting for " + d.label + " (device " + DeviceNumber(d.rdev) +
                    "); another device is at " + d.open + " now";
  } else {
    found.device = d;
  }
  return found;
}

}  // namespace

bool LinkStamp::operator==(const LinkStamp& o) const {
  return path == o.path && fileSystem == o.fileSystem && inode == o.inode &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

std::string ResolvedDevice::Identity() const {
  switch (kind) {
    case Kind::Adapter:
      return serialIdentity.empty() ? model + "@" + socketIdentity : serialIdentity;
    case Kind::PseudoTerminal:
      return "pty-" + DeviceNumber(rdev) + "@" + std::to_string(chosenAt / 1'000'000'000);
    case Kind::Node:
      break;
  }
  return "tty-" + DeviceNumber(rdev);
}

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

ResolvedDevice ResolveAdapter(const SerialDevice& a) {
  ResolvedDevice d;
  d.kind = ResolvedDevice::Kind::Adapter;
  d.port = a.name;
  d.open = a.path;
  d.name = a.name;
  d.label = a.Label();
  d.rdev = a.rdev;
  d.serialIdentity = a.serialIdentity;
  d.socketIdentity = a.socketIdentity;
  d.socket = a.socket;
  d.model = a.model;
  return d;
}

ResolvedDevice ResolvePath(const std::string& path, const fs::path& root) {
  return Resolve(path, path, root);
}

ResolvedDevice ResolveComPort(const ComPort& port, const fs::path& root) {
  const std::string com = port.number.Name();
  if (port.kind == ComPort::Kind::Console)
    Refuse(com, ConsoleText(port.name, com, fs::path(port.name).filename().string()), EPERM);
  if (port.path.empty()) Refuse(com, port.why, ENODEV);
  ResolvedDevice d = Resolve(port.path, com, root);
  if (d.kind != ResolvedDevice::Kind::Adapter) d.name = port.name;
  if (d.kind == ResolvedDevice::Kind::Node) d.label = port.description;
  return d;
}

FoundAgain FindAgain(const ResolvedDevice& d, const fs::path& root) {
  switch (d.kind) {
    case ResolvedDevice::Kind::Adapter:
      return FindAdapter(d, root);
    case ResolvedDevice::Kind::PseudoTerminal:
      return FindPseudoTerminal(d, root);
    case ResolvedDevice::Kind::Node:
      break;
  }
  return FindNode(d);
}

}  // namespace molta
