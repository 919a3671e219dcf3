// The ports molta-batch is given, each resolved once, at the start, to the
// device it stands for, and checked without opening any (opening a tty
// raises DTR and RTS, which resets many boards).
//
// A PORT is "COM1".."COM8" (any case), meaning what it means in the window
// (comports.h), or the path of a serial device: a tty that the kernel lists
// as a serial port or a pseudo-terminal's slave (/proc/tty/drivers). Two
// names of one device (COM5 and the path it stands for, a link and its
// target) are the same port. What is opened, then and after a replug, is
// that device's own way in: a USB adapter's socket link where udev made
// one (the kernel may name a replugged adapter anew; the socket's link
// follows it), else the path given or the on-board node. A COM number is
// never looked up again, so it cannot come to stand for another device.
#pragma once

#include <string>
#include <vector>

namespace molta::batch {

struct PortTarget {
  std::string port;    // as given
  std::string device;  // the device as the operator knows it ("/dev/ttyUSB0")
  std::string open;    // what is opened, and reopened after a replug
};

// Fills `targets` and returns "", or returns why the ports are refused.
std::string ResolvePorts(const std::vector<std::string>& ports, const std::string& root,
                         std::vector<PortTarget>* targets);

// Checks the ports without opening any. Returns the reason for refusing
// them, or "".
inline std::string CheckPorts(const std::vector<std::string>& ports, const std::string& root) {
  std::vector<PortTarget> targets;
  return ResolvePorts(ports, root, &targets);
}

// A character device that is a serial port or a pseudo-terminal's slave.
bool IsSerialDevice(unsigned major, unsigned minor);

}  // namespace molta::batch
