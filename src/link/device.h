// The device the operator chose, from the first open to the last reopen.
//
// How it works. What the operator chose ("COM3" at "Start!", a COM name or
// a path given to molta-batch) is resolved once into a ResolvedDevice: what
// to open, the name to show, and what the device is, its identity:
//   - a USB serial adapter by its USB serial number where it has one, else
//     by its vendor and product ids and the socket it sits in (machine.h);
//   - a pseudo-terminal by its device number and the moment it was chosen,
//     and the links that led to it (a network serial bridge, the emulated
//     KOLMEX), each as it stood then;
//   - any other tty (an on-board UART) by its node and device number.
// Nothing is opened to find out (opening raises DTR and RTS, which resets
// many boards): only /dev, sysfs and /proc are read.
//
// After a hang-up, FindAgain() gives the device back only when it is the
// same one: the same adapter in any socket (found by its serial number; one
// without is looked for in its own socket, with its own ids), the same node
// with the same device number. A pseudo-terminal is never reached again by
// its number, which the kernel gives the next terminal anyone opens: only
// through a link on the way to it that was made anew since it was chosen
// (the emulated KOLMEX's --link, socat's link=), which a static link to
// /dev/pts/N is not. A device that is not the one (another adapter in the
// socket) is not opened at all, not even to look, and FindAgain says what
// is awaited and why it is not there.
//
// Refused however it is named (a COM number, a path, a link to it): the
// kernel's console, and the terminal the program itself runs in.
//
// Plain C++ and POSIX, no Qt. Paths are under `root` ("/" but in tests).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comports.h"

namespace molta {

// One link on the way to a device, as it stood when looked at: a link made
// anew at the same path is another file.
struct LinkStamp {
  std::string path;
  dev_t fileSystem = 0;
  ino_t inode = 0;
  timespec changed{};
  bool operator==(const LinkStamp& o) const;
};

struct ResolvedDevice {
  enum class Kind { Adapter, PseudoTerminal, Node };
  Kind kind = Kind::Node;
  std::string port;   // as the operator chose it: "COM3", "/dev/ttyUSB0", "/tmp/kolmex"
  std::string open;   // what to open now
  std::string name;   // as the operator knows it ("/dev/ttyUSB0")
  std::string label;  // what it is: "FT232R USB UART A10K2LQ9", "pseudo-terminal /dev/pts/3"
  dev_t rdev = 0;     // what the open must find there
  // Adapters.
  std::string serialIdentity;  // empty when it has no serial number
  std::string socketIdentity;
  std::string socket;  // the USB socket it sits in, whatever its interface
  std::string model;   // "0403:6001"
  // Pseudo-terminals: the path they were reached by, the links on the way
  // to it then, and when it was chosen.
  std::string reachedBy;
  std::vector<LinkStamp> links;
  std::int64_t chosenAt = 0;  // nanoseconds of the realtime clock

  // One word for reports: "usb-0403:6001-A10K2LQ9-if00-port0", "pty-136:3@...".
  std::string Identity() const;
};

// The device at `path` (links followed), checked without opening it.
// Raises SerialError ("open PATH: why", with the device and an errno) when
// there is none, it is no serial port, the console, or this program's own
// terminal.
ResolvedDevice ResolvePath(const std::string& path, const std::filesystem::path& root);

// The device a COM number stands for (comports.h); raises SerialError
// ("open COM3: why", "COM3", ENODEV) when it stands for none.
ResolvedDevice ResolveComPort(const ComPort& port, const std::filesystem::path& root);

// A USB serial adapter found on the machine (molta-batch --watch), as a
// device chosen by its node's name.
ResolvedDevice ResolveAdapter(const SerialDevice& adapter);

// After a hang-up: the device again, refreshed (what to open now), or why
// it is not there yet ("waiting for FT232R USB UART A10K2LQ9; another
// adapter is in its socket").
struct FoundAgain {
  std::optional<ResolvedDevice> device;
  std::string waiting;
};
FoundAgain FindAgain(const ResolvedDevice& device, const std::filesystem::path& root);

// A character device that the kernel lists as a serial port or a
// pseudo-terminal's slave (/proc/tty/drivers).
bool IsSerialDevice(unsigned major, unsigned minor);

}  // namespace molta
