#include "comports.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace molta {
namespace fs = std::filesystem;

namespace {

// Unix98 pseudo-terminal slaves use majors 136..143; the old BSD ones 3.
bool IsPseudoTerminal(dev_t rdev) {
  const unsigned m = major(rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

std::optional<std::string> ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

// The character device a path stands for, links followed.
std::optional<dev_t> CharDevice(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

bool IsLink(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Where a link points, taken one step and kept inside the root's tree
// ("../../ttyUSB0" from /dev/serial/by-path gives /dev/ttyUSB0).
fs::path LinkTarget(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return {};
  if (target.is_absolute()) return (root / target.relative_path()).lexically_normal();
  return (link.parent_path() / target).lexically_normal();
}

bool IsAdapterName(std::string_view name) {
  return name.starts_with("ttyUSB") || name.starts_with("ttyACM");
}

// "usb-0:10:1.0" after "usb-0:2:1.0": digit runs compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// The name the operator knows a path by: the path without the root.
std::string ShownName(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return p.string();
  return (fs::path("/") / rel).string();
}

// What a USB adapter calls itself ("FT232R USB UART"): the product string of
// the USB device above the tty in sysfs.
std::string AdapterProduct(const std::string& name, const fs::path& root) {
  std::error_code ec;
  fs::path dir = fs::canonical(root / "sys/class/tty" / name / "device", ec);
  for (int up = 0; !ec && up < 4 && !dir.empty(); ++up, dir = dir.parent_path()) {
    if (auto product = ReadLine(dir / "product"); product && !product->empty()) return *product;
  }
  return "USB serial adapter";
}

// The 8250 driver's port types, as /sys/class/tty/ttyS*/type gives them.
std::string UartName(int type) {
  static constexpr std::string_view kNames[] = {
      "",        "8250",  "16450", "16550",    "16550A", "Cirrus",    "ST16650",
      "ST16650V2", "16750", "Startech", "16C950", "16654", "16850",  "RSA"};
  if (type > 0 && type < static_cast<int>(std::size(kNames))) return std::string(kNames[type]) + " UART";
  return "UART";
}

std::optional<int> UartType(int n, const fs::path& root) {
  const auto text = ReadLine(root / "sys/class/tty" / ("ttyS" + std::to_string(n)) / "type");
  if (!text) return std::nullopt;
  try {
    return std::stoi(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// The device number sysfs gives ttyS<n> ("4:64").
std::optional<dev_t> SysfsDevice(const std::string& name, const fs::path& root) {
  const auto text = ReadLine(root / "sys/class/tty" / name / "dev");
  if (!text) return std::nullopt;
  unsigned ma = 0, mi = 0;
  char colon = 0;
  std::istringstream in(*text);
  if (!(in >> ma >> colon >> mi) || colon != ':') return std::nullopt;
  return makedev(ma, mi);
}

// ttyS<n>, when something stands behind it.
std::optional<SerialDevice> OnBoard(int n, const fs::path& root,
                                    const std::vector<SerialDevice>& adapters,
                                    std::set<std::string>& taken) {
  const std::string name = "ttyS" + std::to_string(n);
  const fs::path node = root / "dev" / name;
  const auto rdev = CharDevice(node);
  if (!rdev) return std::nullopt;  // missing, a dangling link, or not a device
  const auto sysDev = SysfsDevice(name, root);
  const bool isItself = sysDev && *sysDev == *rdev;
  const auto type = UartType(n, root);
  // The kernel keeps placeholder ports (type 0: nothing found at that
  // address); so does a static node with no port behind it.
  if (isItself && type && *type == 0) return std::nullopt;
  if (!sysDev && major(*rdev) == 4 && !IsLink(node)) return std::nullopt;

  SerialDevice d;
  d.path = node.string();
  d.name = ShownName(node, root);
  if (isItself && type) {
    d.description = d.name + ": " + UartName(*type);
    return d;
  }
  // Something an administrator put there: say what it leads to.
  std::string what = "serial device";
  for (const SerialDevice& a : adapters) {
    if (CharDevice(a.path) == rdev) {
      taken.insert(a.path);
      what = a.description.substr(a.name.size() + 2);
      if (IsLink(node)) d.description = d.name + " (link to " + a.name + "): " + what;
      else d.description = d.name + " (" + a.name + "): " + what;
      return d;
    }
  }
  if (IsPseudoTerminal(*rdev)) what = "pseudo-terminal";
  if (IsLink(node))
    d.description = d.name + " (link to " + ShownName(LinkTarget(node, root), root) + "): " + what;
  else
    d.description = d.name + ": " + what;
  return d;
}

}  // namespace

std::vector<SerialDevice> UsbSerialAdapters(const fs::path& root) {
  std::vector<SerialDevice> out;
  std::set<std::string> seen;
  const auto add = [&](const fs::path& node, const fs::path& openAt) {
    const std::string name = node.filename().string();
    if (!IsAdapterName(name) || seen.count(name) || !CharDevice(openAt)) return;
    seen.insert(name);
    SerialDevice d;
    // The socket's own link, where udev made one: a replugged adapter comes
    // back behind it even when the kernel gives it another ttyUSB number.
    d.path = openAt.string();
    d.name = ShownName(node, root);
    d.description = d.name + ": " + AdapterProduct(name, root);
    d.adapter = true;
    out.push_back(std::move(d));
  };

  std::error_code ec;
  std::vector<fs::path> sockets;
  for (const auto& e : fs::directory_iterator(root / "dev/serial/by-path", ec))
    sockets.push_back(e.path());
  std::sort(sockets.begin(), sockets.end(), [](const fs::path& a, const fs::path& b) {
    return NaturalLess(a.filename().string(), b.filename().string());
  });
  for (const fs::path& link : sockets) add(LinkTarget(link, root), link);

  std::vector<fs::path> loose;
  for (const auto& e : fs::directory_iterator(root / "dev", ec))
    if (IsAdapterName(e.path().filename().string())) loose.push_back(e.path());
  std::sort(loose.begin(), loose.end(), [](const fs::path& a, const fs::path& b) {
    return NaturalLess(a.filename().string(), b.filename().string());
  });
  for (const fs::path& node : loose) add(node, node);
  return out;
}

std::array<ComPort, kComPorts> ComPorts(const fs::path& root) {
  const std::vector<SerialDevice> adapters = UsbSerialAdapters(root);
  std::set<std::string> taken;  // adapters that a ttyS link already names
  std::array<ComPort, kComPorts> ports;
  for (int i = 0; i < kComPorts; ++i) {
    ports[i].number = i + 1;
    if (auto d = OnBoard(i, root, adapters, taken)) {
      ports[i].path = d->path;
      ports[i].name = d->name;
      ports[i].description = d->description;
    }
  }
  auto next = adapters.begin();
  for (ComPort& p : ports) {
    if (!p.path.empty()) continue;
    while (next != adapters.end() && taken.count(next->path)) ++next;
    if (next == adapters.end()) {
      p.description = "no serial port";
      continue;
    }
    p.path = next->path;
    p.name = next->name;
    p.description = next->description;
    ++next;
  }
  return ports;
}

}  // namespace molta
