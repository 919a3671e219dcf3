// The device the operator chose, from the first open to the last reopen.
//
// How it works. What the operator chose ("COM3" at "Start!", a COM name or
// a path given to molta-batch) is resolved once into a ResolvedDevice: what
// to open, the name to show, what kind of device it is, and its identity,
// each kind with its own and its own way of being found again:
//   - a USB serial adapter by the one rule for which adapter is which
//     (machine.h, Identify), the rule the COM numbers use: its USB serial
//     number where that is its own; where a twin shares it (now, or ever in
//     the COM numbers' memory), that number in its socket; without one, its
//     socket and its model. Found again in any socket by a serial number of
//     its own, else only in its socket: a weak identity, and the waiting
//     text says so and why;
//   - an on-board UART by its kernel name and device number, found again
//     at its node while sysfs still gives that name that number;
//   - a pseudo-terminal by its device number and its birth (the change
//     time of its devpts node, set when the kernel makes the terminal), and
//     the links that led to it. Its number goes to the next terminal anyone
//     opens, so it is never reached again by its number: only through the
//     same path, when the link there that names a terminal is one made since
//     (a program's --link, socat's link=; not a static link, touched or
//     not, nor a chain re-made to the same inner link), and the terminal it
//     names is born since the chosen one was chosen;
//   - any other character device by its node and device number.
//
// Every resolve, the first and each one again, checks the same things,
// whatever the chain of links: a serial port or a pseudo-terminal (as
// /proc/tty/drivers lists them), never the kernel's console, /dev/console,
// /dev/tty, nor the terminal the program itself runs in. Nothing is opened
// to find out (opening raises DTR and RTS, which resets many boards): only
// /dev, sysfs and /proc are read, and the open (tty.h) reaches exactly the
// node looked at and checks its device number again. StillTheDevice() is
// asked after the open: an adapter's sysfs must still say it is the one.
//
// After a hang-up, FindAgain() gives the device back only when it is the
// same one, else says what is awaited and why it is not there ("waiting for
// FT232R USB UART A10K2LQ9; another adapter is in its socket").
//
// Plain C++ and POSIX, no Qt. Paths are under `root` ("/" but in tests).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comports.h"

namespace molta {

// One link on the way to a device, as a file: a link made anew at the same
// path is another file; one only touched is the same. A file system may give
// a new file the inode number of one just removed (ext4 does, in the same
// folder), so a file is its inode and its birth (statx; 0 where the file
// system keeps none).
struct LinkStamp {
  std::string path;
  dev_t fileSystem = 0;
  ino_t inode = 0;
  std::int64_t born = 0;  // ns of the realtime clock
  bool operator==(const LinkStamp& o) const = default;
};

// An adapter's identity, by machine.h's one rule.
struct AdapterIdentity {
  std::string identity;        // the rule's word
  std::string serialIdentity;  // by serial number alone; empty when it has none
  std::string socketIdentity;  // its socket and interface
  std::string socket;          // the USB socket alone, whatever its interface
  std::string model;           // "0403:6001"
  std::string weak;            // why it is known by its socket; "" when it is not
};

// A pseudo-terminal's identity.
struct TerminalIdentity {
  std::string reachedBy;         // the path it was reached by
  std::vector<LinkStamp> links;  // the links on the way then
  std::int64_t born = 0;         // its devpts node's change time, ns of the realtime clock
  std::int64_t chosenAt = 0;     // when it was chosen, on the clock that stamps `born`
};

struct ResolvedDevice {
  enum class Kind { Adapter, Uart, PseudoTerminal, Node };
  Kind kind = Kind::Node;
  std::string port;         // as the operator chose it: "COM3", "/dev/ttyUSB0", "/tmp/kolmex"
  std::string open;         // what to open now
  std::string name;         // as the operator knows it ("/dev/ttyUSB0")
  std::string label;        // what it is: "FT232R USB UART A10K2LQ9", "pseudo-terminal /dev/pts/3"
  dev_t rdev = 0;           // what the open must find there
  AdapterIdentity adapter;  // Kind::Adapter
  std::string uart;         // Kind::Uart: its kernel name ("ttyS1")
  TerminalIdentity terminal;  // Kind::PseudoTerminal

  // One word for reports: "usb-0403:6001-A10K2LQ9-if00-port0", "pty-136:3@...".
  std::string Identity() const;
  // Why its identity is weak ("" when it is not).
  const std::string& Weak() const { return adapter.weak; }
};

// The device at `path` (links followed), checked without opening it.
// Raises SerialError ("open PATH: why", with the device and an errno) when
// there is none, it is no serial port, the console, /dev/tty, or this
// program's own terminal.
ResolvedDevice ResolvePath(const std::string& path, const std::filesystem::path& root);

// The device a COM number stands for (comports.h); raises SerialError
// ("open COM3: why", "COM3", ENODEV) when it stands for none.
ResolvedDevice ResolveComPort(const ComPort& port, const std::filesystem::path& root);

// A USB serial adapter found on the machine (molta-batch --watch), as a
// device chosen by its node's name.
ResolvedDevice ResolveAdapter(const SerialDevice& adapter);

// After a hang-up: the device again, refreshed (what to open now), or why
// it is not there yet.
struct FoundAgain {
  std::optional<ResolvedDevice> device;
  std::string waiting;
};
FoundAgain FindAgain(const ResolvedDevice& device, const std::filesystem::path& root);

// Asked once the device is open: "" while what stands at its device number
// is still the device (an adapter's sysfs says the same adapter), else why
// not. A USB minor goes to the next adapter plugged in.
std::string StillTheDevice(const ResolvedDevice& device, const std::filesystem::path& root);

// A character device that the kernel lists as a serial port or a
// pseudo-terminal's slave (/proc/tty/drivers).
bool IsSerialDevice(unsigned major, unsigned minor);

}  // namespace molta
