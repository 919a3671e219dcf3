// What serial devices the machine has, read from /dev and sysfs only.
//
// How it works. Nothing is opened: opening a tty raises DTR and RTS, which
// resets many boards. Every call looks afresh under `root` ("/" on a real
// system; tests build a small tree of their own, tests/support/fake_root.h).
//
// An on-board port, /dev/ttyS<n>, counts when the node has something behind
// it: a UART the kernel found (not one of the placeholder 8250 ports whose
// type is unknown), or any device an administrator put there (a udev link, a
// bind mount). The kernel's console (/sys/class/tty/console/active) is told
// by its device number, so a node that only bears the console's name (a
// bind mount over it) is not the console.
//
// A USB serial adapter (ttyUSB*, ttyACM*) is known by an identity read from
// the kernel's own view of it, there the moment its node is, whatever udev
// has published yet: its USB serial number where it has one
// ("usb-0403:6001-A10K2LQ9-if00-port0": vendor and product, the number, the
// interface and the port of a multi-port chip), else its socket, written as
// udev's /dev/serial/by-path writes it ("pci-0000:00:14.0-usb-0:2:1.0-port0").
// An identity is one word that keeps every byte of what it is made of: a
// byte that is not a letter, a digit or one of "._+:-" is written "%XX", and
// nothing is cut or trimmed, so two serial numbers that differ anywhere (a
// trailing blank included) are two identities.
//
// Which adapter is which is one rule (Identify), used by the COM numbers,
// the device chosen at "Start!" and every reopen alike. A serial number is
// an adapter's own only while no other adapter shares it: clones of one
// batch often all report the same one. An adapter whose serial number
// another one present shares, or that the COM numbers' memory has ever seen
// twice, is known by its serial number and its socket
// ("usb-0403:6001-A50285BI-if00-port0@pci-0000:00:14.0-usb-0:2:1.0-port0"),
// and is found again only in that socket; one without a serial number is
// known by its socket alone. Either is a weak identity, and `weak` says why.
// Adapters come in the order of the sockets they sit in (udev's by-path
// links, numbers in names compared as numbers), then those udev has not
// linked, by name. Plain C++ and POSIX; no Qt.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pseudo_terminal.h"

namespace molta {

// One serial device found on the machine.
struct SerialDevice {
  std::string path;         // what to open, under the root: a socket's by-path link, else the node
  std::string name;         // as the operator knows it, without the root ("/dev/ttyUSB0")
  std::string description;  // "/dev/ttyUSB0: FT232R USB UART"
  bool adapter = false;     // a USB serial adapter (ttyUSB*, ttyACM*)

  // Adapters only.
  std::string kernelName;      // "ttyUSB0"
  std::string node;            // the /dev node, under the root
  std::string identity;        // the one rule's word (Identify); by serial number until then
  std::string weak;            // why `identity` names its socket too; "" when it need not
  std::string serialIdentity;  // by serial number; empty when it has none
  std::string socketIdentity;  // by socket always (two adapters may share a serial number)
  std::string socket;          // the USB socket alone ("pci-0000:00:14.0-usb-0:2")
  std::string model;           // vendor and product ids ("0403:6001"); empty if unknown
  std::string product;         // what it calls itself ("FT232R USB UART")
  std::string serial;          // its USB serial number as it gives it (printable), or empty
  bool linked = false;         // udev has made its socket's by-path link
  dev_t rdev = 0;              // the device number of its node

  // "FT232R USB UART A10K2LQ9": what it calls itself and its serial number.
  std::string Label() const { return serial.empty() ? product : product + " " + serial; }
};

// The USB serial adapters present, in socket order, then by name.
std::vector<SerialDevice> UsbSerialAdapters(const std::filesystem::path& root = "/");

// /dev/ttyS<n>, when something stands behind it. An adapter of `adapters`
// that the node leads to (an administrator's link) is named in the
// description and its kernel name added to `linkedAdapters`.
std::optional<SerialDevice> OnBoardPort(int n, const std::filesystem::path& root,
                                        const std::vector<SerialDevice>& adapters,
                                        std::set<std::string>* linkedAdapters);

// The device numbers of the kernel's active consoles that are serial ttys
// (virtual terminals, tty0..tty63, are left out), with their kernel names
// ("ttyS0").
std::map<dev_t, std::string> Consoles(const std::filesystem::path& root = "/");
std::set<dev_t> ConsoleDevices(const std::filesystem::path& root = "/");

// The character device a path stands for, links followed.
std::optional<dev_t> CharDevice(const std::filesystem::path& p);

// Gives each adapter of `adapters` (all those present) its identity by the
// one rule above; `twins` holds the serial identities the memory has seen
// twice (TwinSerials).
void Identify(std::vector<SerialDevice>& adapters, const std::set<std::string>& twins);

// The serial identities that `identities` (a memory's) show on twins.
std::set<std::string> TwinSerials(const std::vector<std::string>& identities);

// The identity of a twin: its serial identity in its socket.
std::string TwinIdentity(const std::string& serialIdentity, const std::string& socketIdentity);

// Why an identity is weak ("" when it is not), from the identity alone.
std::string WeakOf(const std::string& identity);

// Why an identity is weak, as the waiting text and --list say it.
inline constexpr const char* kWeakTwin =
    "known by its socket: another adapter has the same USB serial number";
inline constexpr const char* kWeakNoSerial = "known by its socket: it has no USB serial number";

// `text` as one word of an identity: letters, digits and "._+:-" as they
// are, every other byte as "%XX"; never cut.
std::string IdentityWord(std::string_view text);

}  // namespace molta
