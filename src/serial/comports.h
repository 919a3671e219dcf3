// Which Linux device stands behind each of "COM1".."COM8".
//
// How it works. COMn is /dev/ttyS<n-1> when that node exists and has
// something behind it: a UART the kernel found (not one of the placeholder
// 8250 ports whose type is unknown), or any other device an administrator
// put there (a udev link, a bind mount). That keeps on-board ports and every
// existing udev mapping where they are. The COM numbers left over go, lowest
// first, to the USB serial adapters present (ttyUSB*, ttyACM*), in the order
// of the physical sockets they sit in (udev's /dev/serial/by-path, compared
// with numbers taken as numbers), so the same socket gives the same COM
// number from one run to the next; adapters that udev has not linked come
// after them, by name. An adapter that a ttyS link already names gets no
// second number.
//
// Nothing is opened: opening a tty raises DTR and RTS, which resets many
// boards. Only /dev and sysfs are read, under `root` ("/" on a real system;
// tests build a small tree of their own), and every call looks afresh, so an
// adapter plugged in a moment ago is found. Plain C++ and POSIX; no Qt.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace molta {

// One serial device found on the machine.
struct SerialDevice {
  std::string path;         // what to open, under the root ("/dev/ttyUSB0")
  std::string name;         // as the operator knows it, without the root ("/dev/ttyUSB0")
  std::string description;  // "/dev/ttyUSB0: FT232R USB UART"
  bool adapter = false;     // a USB serial adapter (ttyUSB*, ttyACM*)
};

// What one COM number stands for now.
struct ComPort {
  int number = 0;           // 1..8
  std::string path;         // what to open; empty when nothing stands behind it
  std::string name;         // the device as the operator knows it ("/dev/ttyUSB0")
  std::string description;  // the device and what it is, or "no serial port"
};

inline constexpr int kComPorts = 8;

// COM1..COM8 as the machine has them now.
std::array<ComPort, kComPorts> ComPorts(const std::filesystem::path& root = "/");

// The USB serial adapters present, in the order they get COM numbers.
std::vector<SerialDevice> UsbSerialAdapters(const std::filesystem::path& root = "/");

}  // namespace molta
