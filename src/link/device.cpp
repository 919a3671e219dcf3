#include "device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "machine.h"
#include "serial_words.h"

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

struct Refusal {
  std::string why;  // "" when the device may be opened
  int code = 0;
};

// The checks every resolve makes, the first and each one again: why the
// character device `rdev`, reached as `name`, must not be opened.
Refusal Check(const struct stat& st, const std::string& name, const std::string& port,
              const fs::path& root) {
  if (S_ISCHR(st.st_mode)) {
    const dev_t rdev = st.st_rdev;
    // Named only where `name` is another name for them.
    const auto as = [&](const char* node) {
      return name == node ? "" : std::string(" (") + node + ")";
    };
    if (rdev == makedev(5, 0))
      return {Subject(name, port) + "the terminal of whoever opens it" + as("/dev/tty") +
                  ", not a port to load",
              EPERM};
    if (rdev == makedev(5, 1))
      return {
          Subject(name, port) + "the system console" + as("/dev/console") + ", not a port to load",
          EPERM};
    const auto consoles = Consoles(root);
    if (const auto it = consoles.find(rdev); it != consoles.end())
      return {ConsoleText(name, port, it->second), EPERM};
    if (OwnTerminals().count(rdev))
      return {
          Subject(name, port) + "the terminal " + ProgramName() + " runs in, not a port to load",
          EPERM};
    if (IsSerialDevice(major(rdev), minor(rdev))) return {};
  }
  return {Subject(name, port) +
              "not a serial port (not a tty): name a serial device, such as /dev/ttyUSB0, or "
              "COM1..COM8 (molta-batch --list shows what each stands for)",
          ENOTTY};
}

// The links from `path` to the device, each as it stands now.
std::vector<LinkStamp> LinksOnTheWay(const std::string& path) {
  std::vector<LinkStamp> links;
  fs::path at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct statx sx {};
    if (::statx(AT_FDCWD, at.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME,
                &sx) != 0 ||
        !S_ISLNK(sx.stx_mode))
      break;
    const std::int64_t born =
        (sx.stx_mask & STATX_BTIME)
            ? static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec
            : 0;
    links.push_back({at.string(), makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, born});
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = target.is_absolute() ? target : (at.parent_path() / target).lexically_normal();
  }
  return links;
}

std::int64_t Ns(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Now, on the clock the kernel stamps a new terminal's node with (to the
// nanosecond: the kernel's own stamp may lag it by a tick, so a terminal
// born in the tick of the choice counts as older, never as newer).
std::int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Ns(ts);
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

// The kernel name sysfs gives an on-board UART at `rdev` ("ttyS1"); "" when
// none is a UART the kernel found there.
std::string UartAt(dev_t rdev, const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "sys/class/tty", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("ttyS")) continue;
    std::ifstream dev(e.path() / "dev"), type(e.path() / "type");
    unsigned ma = 0, mi = 0;
    char colon = 0;
    int t = 0;
    if ((dev >> ma >> colon >> mi) && colon == ':' && makedev(ma, mi) == rdev && (type >> t) &&
        t > 0)
      return name;
  }
  return {};
}

// The device at `path`, refused as ResolvePath says; `port` names it in errors.
ResolvedDevice Resolve(const std::string& path, const std::string& port, const fs::path& root) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Refuse(port, std::strerror(errno), errno);
  if (const Refusal r = Check(st, path, port, root); !r.why.empty()) Refuse(port, r.why, r.code);

  for (const SerialDevice& a : IdentifiedAdapters(root)) {
    if (a.rdev != st.st_rdev) continue;
    ResolvedDevice adapter = ResolveAdapter(a);
    adapter.port = port;
    return adapter;
  }
  ResolvedDevice d;
  d.port = port;
  d.open = path;
  d.name = path;
  d.rdev = st.st_rdev;
  d.label = path;
  if (IsPseudoTerminal(st.st_rdev)) {
    d.kind = ResolvedDevice::Kind::PseudoTerminal;
    d.terminal = {path, LinksOnTheWay(path), Ns(st.st_ctim), Now()};
    d.label = "pseudo-terminal " + FinalName(path);
  } else if (d.uart = UartAt(st.st_rdev, root); !d.uart.empty()) {
    d.kind = ResolvedDevice::Kind::Uart;
  }
  return d;
}

FoundAgain FindAdapter(const ResolvedDevice& d, const fs::path& root) {
  FoundAgain found;
  const AdapterIdentity& id = d.adapter;
  // A twin stays one: found again only where its identity names its socket.
  std::set<std::string> twins;
  if (id.weak == kWeakTwin) twins.insert(id.serialIdentity);
  const std::vector<SerialDevice> adapters = IdentifiedAdapters(root, twins);
  const auto it = std::find_if(adapters.begin(), adapters.end(), [&](const SerialDevice& a) {
    // A serial number of its own that has since met a twin: the one in its
    // own socket is still it.
    const bool inItsSocket = !id.serialIdentity.empty() &&
                             a.identity == TwinIdentity(id.serialIdentity, id.socketIdentity);
    return (a.identity == id.identity || inItsSocket) &&
           (!id.serialIdentity.empty() || a.model == id.model);
  });
  found.waiting = "waiting for " + d.label;
  if (!id.weak.empty()) found.waiting += " in its socket (" + id.weak + ")";
  if (it != adapters.end()) {
    struct stat st {};
    if (::stat(it->path.c_str(), &st) == 0) {
      if (const Refusal r = Check(st, it->name, "", root); !r.why.empty()) {
        found.waiting += "; " + r.why;
        return found;
      }
      ResolvedDevice again = d;
      again.open = it->path;
      again.name = it->name;
      again.rdev = st.st_rdev;
      // Moved, a serial number of its own is in another socket now.
      again.adapter.socket = it->socket;
      again.adapter.socketIdentity = it->socketIdentity;
      found.device = std::move(again);
      return found;
    }
  }
  const bool stranger = std::any_of(adapters.begin(), adapters.end(), [&](const SerialDevice& a) {
    return !a.socket.empty() && a.socket == id.socket;
  });
  const bool shared = !id.serialIdentity.empty() &&
                      std::count_if(adapters.begin(), adapters.end(), [&](const SerialDevice& a) {
                        return a.serialIdentity == id.serialIdentity;
                      }) > (id.weak == kWeakTwin ? 0 : 1);
  if (stranger)
    found.waiting += "; another adapter is in its socket";
  else if (shared)
    found.waiting += "; another adapter with its serial number is plugged in elsewhere";
  else if (id.weak.empty())
    found.waiting += "; it is not plugged in";
  return found;
}

// A pseudo-terminal again: through a link made since it was chosen, to a
// terminal born since.
FoundAgain FindPseudoTerminal(const ResolvedDevice& d, const fs::path& root) {
  FoundAgain found;
  const TerminalIdentity& t = d.terminal;
  if (t.links.empty()) {
    found.waiting = "waiting in vain: " + t.reachedBy +
                    " is a pseudo-terminal, never opened again by its number (name the link its "
                    "program makes instead)";
    return found;
  }
  found.waiting = "waiting for " + t.reachedBy + " to lead to the device again";
  struct stat st {};
  if (::stat(t.reachedBy.c_str(), &st) != 0) return found;
  const std::string final = FinalName(t.reachedBy);
  if (const Refusal r = Check(st, final, t.reachedBy, root); !r.why.empty()) {
    found.waiting += "; " + r.why;
    return found;
  }
  if (!IsPseudoTerminal(st.st_rdev)) {
    found.waiting += "; " + final + " is no pseudo-terminal";
    return found;
  }
  // The link that names the terminal: a static one, touched or reached
  // through a re-made chain, names a number, not the terminal chosen.
  const std::vector<LinkStamp> now = LinksOnTheWay(t.reachedBy);
  if (now.empty() || std::find(t.links.begin(), t.links.end(), now.back()) != t.links.end())
    return found;
  const std::int64_t born = Ns(st.st_ctim);
  if (born <= t.chosenAt) {
    found.waiting += "; " + final + " is a terminal that was there before";
    return found;
  }
  ResolvedDevice again = d;
  again.rdev = st.st_rdev;
  again.terminal = {t.reachedBy, now, born, Now()};
  again.label = "pseudo-terminal " + final;
  found.device = std::move(again);
  return found;
}

// A UART or any other node: the same node with the same device number (a
// UART's still named so by sysfs).
FoundAgain FindNode(const ResolvedDevice& d, const fs::path& root) {
  FoundAgain found;
  struct stat st {};
  if (::stat(d.open.c_str(), &st) != 0) {
    found.waiting = "waiting for " + d.open + " to come back";
  } else if (!S_ISCHR(st.st_mode) || st.st_rdev != d.rdev ||
             (d.kind == ResolvedDevice::Kind::Uart && UartAt(d.rdev, root) != d.uart)) {
    found.waiting = "waiting for " + d.label + " (device " + DeviceNumber(d.rdev) +
                    "); another device is at " + d.open + " now";
  } else if (const Refusal r = Check(st, d.open, "", root); !r.why.empty()) {
    found.waiting = "waiting for " + d.label + "; " + r.why;
  } else {
    found.device = d;
  }
  return found;
}

}  // namespace

std::string ResolvedDevice::Identity() const {
  switch (kind) {
    case Kind::Adapter:
      return adapter.identity;
    case Kind::PseudoTerminal:
      return "pty-" + DeviceNumber(rdev) + "@" + std::to_string(terminal.born / 1'000'000'000);
    case Kind::Uart:
      return "uart-" + uart + "-" + DeviceNumber(rdev);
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
           IsPseudoTerminal(makedev(major, minor));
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
  d.adapter = {a.identity, a.serialIdentity, a.socketIdentity, a.socket, a.model, a.weak};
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
  if (d.kind == ResolvedDevice::Kind::Node || d.kind == ResolvedDevice::Kind::Uart)
    d.label = port.description;
  return d;
}

FoundAgain FindAgain(const ResolvedDevice& d, const fs::path& root) {
  switch (d.kind) {
    case ResolvedDevice::Kind::Adapter:
      return FindAdapter(d, root);
    case ResolvedDevice::Kind::PseudoTerminal:
      return FindPseudoTerminal(d, root);
    case ResolvedDevice::Kind::Uart:
    case ResolvedDevice::Kind::Node:
      break;
  }
  return FindNode(d, root);
}

std::string StillTheDevice(const ResolvedDevice& d, const fs::path& root) {
  if (d.kind == ResolvedDevice::Kind::Uart && UartAt(d.rdev, root) != d.uart)
    return "another device is at " + d.name + " now";
  if (d.kind != ResolvedDevice::Kind::Adapter) return {};
  for (const SerialDevice& a : UsbSerialAdapters(root)) {
    if (a.rdev != d.rdev) continue;
    // The same adapter by the one rule: its serial number, and its socket
    // where its identity is weak.
    if (a.serialIdentity == d.adapter.serialIdentity && a.model == d.adapter.model &&
        (d.adapter.weak.empty() || a.socketIdentity == d.adapter.socketIdentity))
      return {};
    break;
  }
  return "another adapter is at " + d.name + " now";
}

}  // namespace molta
