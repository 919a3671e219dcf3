#include "machine.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>

namespace molta {
namespace fs = std::filesystem;

namespace {

// The attribute's text as the kernel gives it, every byte kept but the
// newline it ends with.
std::optional<std::string> ReadRaw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<std::string> ReadLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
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

// What a device says of itself, as one line of printable text: control
// characters as spaces, runs of spaces as one (a file of records keeps a
// label with its spaces folded the same way).
std::string Printable(std::string_view text, std::size_t longest) {
  std::string out;
  for (const char c : text.substr(0, longest)) {
    const char shown = std::iscntrl(static_cast<unsigned char>(c)) ? ' ' : c;
    if (shown == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += shown;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The kernel's view of an adapter: its USB device and interface in sysfs.
struct UsbView {
  std::string product, serial, vendorId, productId;
  std::string interfaceNumber;  // "00"
  std::string portNumber;       // a ttyUSB's port on its interface ("0"); empty for ttyACM
  std::string controller;       // "pci-0000:00:14.0"
  std::string chain;            // the hub ports down to the socket ("2", "1.4")
  std::string configInterface;  // "1.0"
};

std::optional<UsbView> ReadUsbView(const std::string& name, const fs::path& root) {
  std::error_code ec;
  const fs::path tty = fs::canonical(root / "sys/class/tty" / name / "device", ec);
  if (ec) return std::nullopt;
  UsbView v;
  if (auto pn = ReadLine(tty / "port_number")) v.portNumber = *pn;
  fs::path iface, usb;
  for (fs::path dir = tty; !dir.empty() && dir != dir.parent_path() && usb.empty();
       dir = dir.parent_path()) {
    if (iface.empty() && fs::exists(dir / "bInterfaceNumber", ec)) iface = dir;
    if (fs::exists(dir / "idVendor", ec)) usb = dir;
  }
  if (usb.empty() || iface.empty()) return std::nullopt;
  v.product = Printable(ReadLine(usb / "product").value_or(""), 80);
  // Never trimmed: "A10K2LQ9 " is another adapter than "A10K2LQ9".
  v.serial = ReadRaw(usb / "serial").value_or("");
  v.vendorId = IdentityWord(ReadLine(usb / "idVendor").value_or(""));
  v.productId = IdentityWord(ReadLine(usb / "idProduct").value_or(""));
  v.interfaceNumber = IdentityWord(ReadLine(iface / "bInterfaceNumber").value_or("00"));
  // ".../0000:00:14.0/usb1/1-2.1/1-2.1:1.0": the controller stands above the
  // root hub ("usb1"); the USB device's name after its bus is the chain of
  // hub ports, the interface's after ":" its configuration and number.
  const std::string dev = usb.filename().string();
  const std::string ifn = iface.filename().string();
  v.chain = IdentityWord(dev.substr(dev.find('-') == std::string::npos ? 0 : dev.find('-') + 1));
  v.configInterface =
      IdentityWord(ifn.substr(ifn.find(':') == std::string::npos ? 0 : ifn.find(':') + 1));
  std::string above;
  for (const fs::path& part : usb.parent_path()) {
    const std::string s = part.string();
    if (s.size() > 3 && s.starts_with("usb") && std::all_of(s.begin() + 3, s.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        }))
      break;
    above = s;
  }
  const bool pci = above.size() == 12 && above[4] == ':' && above[7] == ':' && above[10] == '.';
  v.controller = (pci ? "pci-" : "platform-") + IdentityWord(above);
  // Pulled while it was read, a serial number gone before the vendor's
  // reads as none, another adapter: the tty leaves sysfs before its USB
  // device, so a tty still there now says every read above was whole.
  if (fs::canonical(root / "sys/class/tty" / name / "device", ec) != tty || ec) return std::nullopt;
  return v;
}

}  // namespace

std::string TwinIdentity(const std::string& serialIdentity, const std::string& socketIdentity) {
  return serialIdentity + "@" + socketIdentity;
}

std::string WeakOf(const std::string& identity) {
  if (identity.find('@') != std::string::npos) return kWeakTwin;
  if (!identity.starts_with("usb-")) return kWeakNoSerial;
  return {};
}

std::set<std::string> TwinSerials(const std::vector<std::string>& identities) {
  std::set<std::string> out;
  for (const std::string& id : identities)
    if (const auto at = id.find('@'); at != std::string::npos && at > 0)
      out.insert(id.substr(0, at));
  return out;
}

void Identify(std::vector<SerialDevice>& adapters, const std::set<std::string>& twins) {
  std::map<std::string, int> sharing;
  for (const SerialDevice& a : adapters)
    if (!a.serialIdentity.empty()) ++sharing[a.serialIdentity];
  for (SerialDevice& a : adapters) {
    if (a.serialIdentity.empty()) {
      a.identity = a.socketIdentity;
      a.weak = kWeakNoSerial;
    } else if (sharing[a.serialIdentity] > 1 || twins.count(a.serialIdentity)) {
      a.identity = TwinIdentity(a.serialIdentity, a.socketIdentity);
      a.weak = kWeakTwin;
    } else {
      a.identity = a.serialIdentity;
      a.weak.clear();
    }
  }
}

std::string IdentityWord(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '_' || c == '+' || c == '-' || c == ':') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<dev_t> CharDevice(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return st.st_rdev;
}

std::vector<SerialDevice> UsbSerialAdapters(const fs::path& root) {
  std::vector<SerialDevice> out;
  std::set<std::string> seen;
  const auto add = [&](const fs::path& node, const fs::path& openAt, bool linked) {
    const std::string name = node.filename().string();
    if (!IsAdapterName(name) || seen.count(name)) return;
    const auto rdev = CharDevice(openAt);
    if (!rdev) return;
    seen.insert(name);
    SerialDevice d;
    // The socket's own link, where udev made one: a replugged adapter comes
    // back behind it even when the kernel gives it another ttyUSB number.
    d.path = openAt.string();
    d.name = ShownName(node, root);
    d.adapter = true;
    d.kernelName = name;
    d.node = node.string();
    d.linked = linked;
    d.rdev = *rdev;
    if (const auto v = ReadUsbView(name, root)) {
      d.product = v->product;
      d.serial = Printable(v->serial, std::string::npos);
      d.model = v->vendorId + ":" + v->productId;
      const std::string port = v->portNumber.empty() ? "" : "-port" + IdentityWord(v->portNumber);
      d.socket = v->controller + "-usb-0:" + v->chain;
      d.socketIdentity = d.socket + ":" + v->configInterface + port;
      if (!v->serial.empty())
        d.serialIdentity =
            "usb-" + d.model + "-" + IdentityWord(v->serial) + "-if" + v->interfaceNumber + port;
      d.identity = d.serialIdentity.empty() ? d.socketIdentity : d.serialIdentity;
    } else if (std::error_code gone; fs::exists(root / "sys/class/tty", gone) &&
                                     !fs::exists(root / "sys/class/tty" / name, gone)) {
      // sysfs knows the ttys but not this one: an adapter pulled since its
      // node was listed (the kernel takes it out of sysfs before udev takes
      // its node away). Not an adapter to number.
      seen.erase(name);
      return;
    } else {
      // No USB device above it in sysfs: known by its kernel name alone.
      d.socketIdentity = d.identity = "tty-" + name;
    }
    if (d.product.empty()) d.product = "USB serial adapter";
    d.description = d.name + ": " + d.product;
    out.push_back(std::move(d));
  };

  std::error_code ec;
  std::vector<fs::path> sockets;
  for (const auto& e : fs::directory_iterator(root / "dev/serial/by-path", ec))
    sockets.push_back(e.path());
  std::sort(sockets.begin(), sockets.end(), [](const fs::path& a, const fs::path& b) {
    return NaturalLess(a.filename().string(), b.filename().string());
  });
  for (const fs::path& link : sockets) add(LinkTarget(link, root), link, true);

  std::vector<fs::path> loose;
  for (const auto& e : fs::directory_iterator(root / "dev", ec))
    if (IsAdapterName(e.path().filename().string())) loose.push_back(e.path());
  std::sort(loose.begin(), loose.end(), [](const fs::path& a, const fs::path& b) {
    return NaturalLess(a.filename().string(), b.filename().string());
  });
  for (const fs::path& node : loose) add(node, node, false);
  Identify(out, {});
  return out;
}

namespace {

// The 8250 driver's port types, as /sys/class/tty/ttyS*/type gives them.
std::string UartName(int type) {
  static constexpr std::string_view kNames[] = {
      "",          "8250",  "16450",    "16550",  "16550A", "Cirrus", "ST16650",
      "ST16650V2", "16750", "Startech", "16C950", "16654",  "16850",  "RSA"};
  if (type > 0 && type < static_cast<int>(std::size(kNames)))
    return std::string(kNames[type]) + " UART";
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

// The device number sysfs gives a tty ("4:64").
std::optional<dev_t> SysfsDevice(const std::string& name, const fs::path& root) {
  const auto text = ReadLine(root / "sys/class/tty" / name / "dev");
  if (!text) return std::nullopt;
  unsigned ma = 0, mi = 0;
  char colon = 0;
  std::istringstream in(*text);
  if (!(in >> ma >> colon >> mi) || colon != ':') return std::nullopt;
  return makedev(ma, mi);
}

}  // namespace

std::set<dev_t> ConsoleDevices(const fs::path& root) {
  std::set<dev_t> out;
  for (const auto& [dev, name] : Consoles(root)) out.insert(dev);
  return out;
}

std::map<dev_t, std::string> Consoles(const fs::path& root) {
  std::map<dev_t, std::string> out;
  const auto active = ReadLine(root / "sys/class/tty/console/active");
  if (!active) return out;
  std::istringstream names(*active);
  for (std::string name; names >> name;) {
    // tty0..tty63 are the virtual terminals: never a serial port.
    if (name.size() > 3 && name.starts_with("tty") &&
        std::all_of(name.begin() + 3, name.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (name.find('/') != std::string::npos) continue;
    if (const auto dev = SysfsDevice(name, root)) out.emplace(*dev, name);
  }
  return out;
}

std::optional<SerialDevice> OnBoardPort(int n, const fs::path& root,
                                        const std::vector<SerialDevice>& adapters,
                                        std::set<std::string>* linkedAdapters) {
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
  d.rdev = *rdev;
  if (isItself && type) {
    d.description = d.name + ": " + UartName(*type);
    return d;
  }
  // Something an administrator put there: say what it leads to.
  std::string what = "serial device";
  for (const SerialDevice& a : adapters) {
    if (a.rdev == *rdev) {
      if (linkedAdapters) linkedAdapters->insert(a.kernelName);
      what = a.product;
      if (IsLink(node))
        d.description = d.name + " (link to " + a.name + "): " + what;
      else
        d.description = d.name + " (" + a.name + "): " + what;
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

}  // namespace molta
