// The ports molta-batch is given, each resolved once, at the start, to the
// device it stands for (device.h), and checked without opening any (opening
// a tty raises DTR and RTS, which resets many boards).
//
// A PORT is "COM1".."COM8" (any case), meaning what it means in the window
// (comports.h), or the path of a serial device: a tty that the kernel lists
// as a serial port or a pseudo-terminal's slave (/proc/tty/drivers). Two
// names of one device (COM5 and the path it stands for, a link and its
// target) are the same port. The console and the terminal molta-batch runs
// in are refused, however named. A COM number is never looked up again, so
// it cannot come to stand for another device; after a hang-up the port
// reaches the same device again or nothing (an adapter by its USB serial
// number in any socket, never another adapter put into its socket).
#pragma once

#include <string>
#include <vector>

#include "device.h"

namespace molta::batch {

struct PortTarget {
  std::string port;       // as given
  ResolvedDevice device;  // what it stands for
};

// Fills `targets` and returns "", or returns why the ports are refused
// ("/dev/ttyS0: /dev/ttyS0 is the system console, ...").
std::string ResolvePorts(const std::vector<std::string>& ports, const std::string& root,
                         std::vector<PortTarget>* targets);

// Checks the ports without opening any. Returns the reason for refusing
// them, or "".
inline std::string CheckPorts(const std::vector<std::string>& ports, const std::string& root) {
  std::vector<PortTarget> targets;
  return ResolvePorts(ports, root, &targets);
}

}  // namespace molta::batch
