// A small machine of its own for finding serial ports: /dev nodes, udev's
// by-path links and the sysfs entries the lookup reads, under a private
// temporary folder. Every device node stands on a real device (a pty), so
// what is found can be opened. Removed with the object.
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
  // USB socket `socket` ("usb-0:2:1.0"; empty: udev made no by-path link).
  void Adapter(const std::string& name, const std::string& device, const std::string& socket,
               const std::string& product) {
    Node(name, device);
    const auto usb = root_ / "sys/devices/pci0000:00/usb1" / ("1-" + name);
    std::filesystem::create_directories(usb / "1-0:1.0" / name);
    std::ofstream(usb / "product") << product << "\n";
    const auto cls = root_ / "sys/class/tty" / name;
    std::filesystem::create_directories(cls);
    std::filesystem::create_symlink(usb / "1-0:1.0" / name, cls / "device");
    if (!socket.empty()) {
      std::filesystem::create_directories(root_ / "dev/serial/by-path");
      std::filesystem::create_symlink("../../" + name, ByPath(socket));
    }
  }
  // The adapter is pulled out: its node and its socket's link go.
  void Unplug(const std::string& name, const std::string& socket) {
    std::filesystem::remove(root_ / "dev" / name);
    if (!socket.empty()) std::filesystem::remove(ByPath(socket));
  }
  std::string ByPath(const std::string& socket) const {
    return (root_ / "dev/serial/by-path" / ("pci-0000:00:14.0-" + socket + "-port0")).string();
  }

 private:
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
