// Which Linux device stands behind each of "COM1".."COM8".
//
// How it works. COMn is /dev/ttyS<n-1> when that node has something behind
// it (machine.h): on-board ports and every administrator's link stay where
// they are. A COMn whose device is the kernel's active console stands empty
// (a login prompt is not a port to load), and its number is not given to an
// adapter either.
//
// The other numbers belong to USB serial adapters, and an adapter keeps its
// number, present or not: the first time it is seen it gets the lowest
// number that is neither an on-board port's nor remembered for another
// adapter, and the machine's memory (adapter_memory.h) keeps it from then
// on, for the window, molta-batch and every user alike. Adapters seen for
// the first time together are numbered in socket order. Which adapter is
// which is machine.h's one rule (Identify), the memory's twins included: by
// its USB serial number where that is its own, else by its serial number
// and socket (clones sharing one), or by its socket alone. Twins remembered
// before that rule (the first by its serial number, the second by its
// socket) keep their numbers. A number whose adapter is not plugged
// in stands for nothing: nothing is opened under it, and its description
// says whose it is. When no number is free for a new adapter, the adapter
// not seen for longest gives its number up; one that is present never does
// (a ninth adapter present at once gets no number). An adapter that an
// administrator's ttyS link already names gets no number of its own.
//
// Nothing is opened: only /dev and sysfs are read, and the memory's file
// written when a number is given, freed, or an adapter's "last seen" is a
// minute old. Every call looks afresh, so an adapter plugged in a moment
// ago is found. Plain C++ and POSIX; no Qt.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "com_number.h"
#include "machine.h"

namespace molta {

inline constexpr int kComPorts = ComNumber::kCount;

// What one COM number stands for now.
struct ComPort {
  enum class Kind {
    Free,     // nothing: no on-board port, no adapter's
    OnBoard,  // /dev/ttyS<n-1>: a UART, or what an administrator put there
    Console,  // the kernel's console: stands empty
    Adapter,  // a USB serial adapter's, plugged in
    Absent,   // a USB serial adapter's, not plugged in: stands empty
  };
  ComNumber number;
  Kind kind = Kind::Free;
  std::string path;         // what to open; empty when nothing stands behind it
  std::string name;         // the device as the operator knows it ("/dev/ttyUSB0"); "" if none
  std::string description;  // "/dev/ttyUSB0: FT232R USB UART", or why it stands empty:
                            // "no serial port", "FT232R USB UART A10K2LQ9, not plugged in",
                            // "/dev/ttyS0: the system console, not a port to load"
  std::string why;          // empty, or why nothing is opened, after "open COM3: "
  // Adapters (present or not): who the number belongs to.
  std::string identity;
  std::string label;          // "FT232R USB UART A10K2LQ9"
  std::string weak;           // why its identity names its socket; "" when it need not
  std::int64_t lastSeen = 0;  // seconds since the epoch; 0 for others
};

// The whole picture: COM1..COM8, adapters present that have no number, and
// what went wrong with the memory.
struct ComTable {
  std::array<ComPort, kComPorts> ports;
  std::vector<SerialDevice> unnumbered;  // present, but every number is in use
  std::string memoryFile;                // where the numbers are kept; "" when nowhere
  std::string note;                      // for the operator: the memory's fault; "" if none
  bool lockBusy = false;                 // not kept only because another program held the lock
  bool kept = true;                      // the numbers were read and kept (note says why not)
};

struct ComLookup {
  std::filesystem::path memoryFile;  // empty: AdapterMemory::DefaultPlace(root)
  std::int64_t now = 0;              // seconds since the epoch; 0: the clock
  // Wait (2 s at most) for another program's hold on the memory, or look
  // without writing (a window's thread never waits).
  bool waitForLock = true;
};

// COM1..COM8 as the machine has them now, the memory brought up to date.
ComTable LookUpComPorts(const std::filesystem::path& root = "/", const ComLookup& how = {});
std::array<ComPort, kComPorts> ComPorts(const std::filesystem::path& root = "/");

// The USB serial adapters present, each with its identity by the one rule
// (machine.h), the memory's twins and `twins` (serial identities) included.
// The memory is read, never written nor waited for.
std::vector<SerialDevice> IdentifiedAdapters(const std::filesystem::path& root = "/",
                                             std::set<std::string> twins = {});

// Frees COMn's number (its adapter's memory goes; a present adapter takes
// the lowest free number at the next look). Returns "" or why not.
std::string ForgetComNumber(ComNumber n, const std::filesystem::path& root = "/",
                            const ComLookup& how = {});

}  // namespace molta
