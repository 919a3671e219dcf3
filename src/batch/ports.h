// The ports molta-batch is given, told apart and checked without opening
// any (opening a tty raises DTR and RTS, which resets many boards).
//
// A PORT is "COM1".."COM8" (any case), meaning what it means in the window
// (comports.h), or the path of a serial device: a tty that the kernel lists
// as a serial port or a pseudo-terminal's slave (/proc/tty/drivers). Two
// names of one device (COM5 and the path it stands for, a link and its
// target) are the same port.
#pragma once

#include <string>
#include <vector>

namespace molta::batch {

struct PortTarget {
  std::string port;        // as given
  std::string device;      // the device as the operator knows it
  std::string deviceName;  // for TVaComm: "COM%d", or the path
  int portNum = 1;         // 1..8 (COM names); 1 for paths
};

// Fills `targets` and returns "", or returns why the ports are refused.
std::string ResolvePorts(const std::vector<std::string>& ports, const std::string& root,
                         std::vector<PortTarget>* targets);

// A character device that is a serial port or a pseudo-terminal's slave.
bool IsSerialDevice(unsigned major, unsigned minor);

}  // namespace molta::batch
