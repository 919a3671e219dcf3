// A small machine of its own for finding serial ports: /dev nodes, udev's
// by-path links, the sysfs entries the lookup reads (USB adapters laid out
// as the kernel lays them out: device, interface, tty) and the folder of
// the COM numbers' memory, under a private temporary folder. Every device node stands on a real
// device (a pty), so what is found can be opened. Removed with the object.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace molta::test {

class FakeRoot {
 public:
  FakeRoot() {
    char tmpl[] = "/tmp/molta-root-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "dev");
    std::filesystem::create_directories(root_ / "sys/class/tty");
    std::filesystem::create_directories(root_ / "var/lib/molta");
  }
  ~FakeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  std::string Root() const { return root_.string(); }
  std::string Path(const std::string& inRoot) const { return (root_ / inRoot).string(); }

  // ttyS<n> is a UART the kernel found (type 4: a 16550A), standing on `device`.
  void Uart(int n, const std::string& device, int type = 4) {
    const std::string name = "ttyS" + std::to_string(n);
    Node(name, device);
    Sysfs(name, device, type);
  }
  // ttyS<n> is one of the kernel's placeholder ports: nothing behind it.
  void Placeholder(int n, const std::string& device) { Uart(n, device, 0); }
  // An administrator's link at ttyS<n>, to `target` ("ttyUSB0", or a path).
  void AdminLink(int n, const std::string& target) {
    const auto at = root_ / "dev" / ("ttyS" + std::to_string(n));
    std::filesystem::remove(at);
    std::filesystem::create_symlink(target, at);
  }
  // A USB serial adapter `name` (ttyUSB0, ttyACM0) standing on `device`, in
  // USB socket `socket` ("usb-0:2:1.0", as udev's by-path names write it;
  // empty: udev made no by-path link, and sysfs puts it in a socket of its
  // own), with its USB serial number `serial` ("" for none). Without
  // `udevLinks` the node is there and sysfs knows the adapter, but udev has
  // not linked it yet (UdevLinks() does it later).
  void Adapter(const std::string& name, const std::string& device, const std::string& socket,
               const std::string& product, const std::string& serial = "", bool udevLinks = true) {
    Node(name, device);
    const auto usb = UsbDevice(socket, name);
    const auto iface = usb / (usb.filename().string() + ":" + ConfigInterface(socket));
    const bool acm = name.starts_with("ttyACM");
    const auto tty = acm ? iface : iface / name;
    std::filesystem::create_directories(tty);
    std::ofstream(usb / "idVendor") << (acm ? "2e8a" : "0403") << "\n";
    std::ofstream(usb / "idProduct") << (acm ? "000a" : "6001") << "\n";
    std::ofstream(usb / "product") << product << "\n";
    if (!serial.empty()) std::ofstream(usb / "serial") << serial << "\n";
    std::ofstream(iface / "bInterfaceNumber") << "0" << ConfigInterface(socket).back() << "\n";
    if (!acm) std::ofstream(tty / "port_number") << "0\n";
    const auto cls = root_ / "sys/class/tty" / name;
    std::filesystem::create_directories(cls);
    std::filesystem::create_symlink(tty, cls / "device");
    struct stat st {};
    if (::stat(device.c_str(), &st) == 0)
      std::ofstream(cls / "dev") << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
    if (udevLinks) UdevLinks(name, socket);
  }
  // udev has caught up with the adapter: its socket's by-path link is there.
  void UdevLinks(const std::string& name, const std::string& socket) {
    if (socket.empty()) return;
    std::filesystem::create_directories(root_ / "dev/serial/by-path");
    std::filesystem::create_symlink("../../" + name, ByPath(socket));
  }
  // The adapter is pulled out: its node, its socket's link and its sysfs
  // entries go.
  void Unplug(const std::string& name, const std::string& socket) {
    std::error_code ec;
    std::filesystem::remove(root_ / "dev" / name, ec);
    if (!socket.empty()) std::filesystem::remove(ByPath(socket), ec);
    std::filesystem::remove_all(root_ / "sys/class/tty" / name, ec);
    std::filesystem::remove_all(UsbDevice(socket, name), ec);
  }
  std::string ByPath(const std::string& socket) const {
    return (root_ / "dev/serial/by-path" / ("pci-0000:00:14.0-" + socket + "-port0")).string();
  }
  // The kernel's console is `name` ("ttyS0").
  void Console(const std::string& name) {
    std::filesystem::create_directories(root_ / "sys/class/tty/console");
    std::ofstream(root_ / "sys/class/tty/console/active") << name << "\n";
  }
  // The machine's memory of COM numbers (the package's folder, made with
  // the tree).
  std::string MemoryFile() const { return (root_ / "var/lib/molta/com-numbers").string(); }

 private:
  // "usb-0:2.1:1.0": the hub ports down to the socket ("2.1"), then the
  // configuration and interface ("1.0").
  static std::string Chain(const std::string& socket, const std::string& name) {
    if (socket.empty()) return name;
    const auto first = socket.find(':'), last = socket.rfind(':');
    return socket.substr(first + 1, last - first - 1);
  }
  static std::string ConfigInterface(const std::string& socket) {
    return socket.empty() ? "1.0" : socket.substr(socket.rfind(':') + 1);
  }
  std::filesystem::path UsbDevice(const std::string& socket, const std::string& name) const {
    return root_ / "sys/devices/pci0000:00/0000:00:14.0/usb1" / ("1-" + Chain(socket, name));
  }
  void Node(const std::string& name, const std::string& device) {
    const auto at = root_ / "dev" / name;
    std::error_code ec;
    std::filesystem::remove(at, ec);
    std::filesystem::create_symlink(device, at);
  }
  void Sysfs(const std::string& name, const std::string& device, int type) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) throw std::runtime_error("stat " + device);
    const auto dir = root_ / "sys/class/tty" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "dev") << major(st.st_rdev) << ":" << minor(st.st_rdev) << "\n";
    std::ofstream(dir / "type") << type << "\n";
  }

  std::filesystem::path root_;
};

}  // namespace molta::test
