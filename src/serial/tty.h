// Tty: the port's descriptor and the few system calls made on it.
//
// How it works. Tty::Open looks at the device at a path without opening it
// for use (a path descriptor: no DTR, no reset), checks it is the device
// asked for, opens exactly that node (through /proc/self/fd, whatever the
// links on the way say by then), checks the node opened is the one looked
// at, locks it for this process alone (flock, which keeps out
// a second opener even as root, and TIOCEXCL), keeps the line settings it
// found and puts the raw 8N1 line in force. At the close it puts the port
// back as it was found: the settings read at the open (as terminal programs
// do), and the exclusive mode taken back if we set it, which matters on a
// pseudo-terminal, where the flag lives as long as the pair and would keep
// refusing everyone but root after we are gone. A port still open when the
// process exits (exit() from a toolkit that lost its display, a return from
// main with the window alive) is put back from an atexit handler over a
// registry that is never destroyed (the runtime destroys statics made after
// the handler was registered before it runs). A vanished device refuses
// both, harmlessly: there is nothing left to put back.
//
// The other calls take the descriptor and return -errno on failure, for
// the pump (pump.h) to decide what it means. None of them waits.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "serial_words.h"

namespace molta {

// "op path: reason", as every error of the layer reads.
std::string Message(std::string_view op, const std::string& path, int err);
[[noreturn]] void Raise(std::string_view op, const std::string& path, int err);

class Tty {
 public:
  Tty() = default;
  Tty(Tty&& o) noexcept;
  Tty& operator=(Tty&& o) noexcept;
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;
  ~Tty() { Close(); }

  // Opens `path` (named `shown` in errors) exclusively with the raw line at
  // `speed`; with `device` other than 0 it must be that device (ENODEV
  // otherwise: a link that came to lead elsewhere). Raises SerialError and
  // leaves nothing open on any failure.
  static Tty Open(const std::string& path, const std::string& shown, dev_t device, TBaudrate speed);
  // Puts the port back as found and closes it; nothing when closed.
  void Close();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // A pseudo-terminal: a port that keeps no pace of its own (told by its
  // device, Unix98 majors 136..143 or a BSD pty's 3, not by its name).
  bool PseudoTerminal() const;

  // Puts the speed in force at once; 0 or the errno to report.
  int SetSpeed(TBaudrate speed) const;

  // Characters waiting to be read (FIONREAD), or -errno.
  int Waiting() const;
  // Reads up to `n`: how many, 0 when none, or -errno.
  long Read(char* into, std::size_t n) const;
  // Writes `n` without waiting: how many were taken, or -errno.
  long Write(const char* data, std::size_t n) const;
  // The line has hung up (poll's POLLHUP/POLLERR).
  bool HungUp() const;
  // The descriptor takes a character now (POLLOUT).
  bool Writable() const;
  // The driver's output queue (TIOCOUTQ); -1 when it will not say.
  int DriverQueued() const;
  // The driver's transmitter empty (TIOCSERGETLSR): 1, 0, or -1.
  int TransmitterEmpty() const;

 private:
  explicit Tty(int fd) : fd_(fd) {}
  // What the close puts back, noted in the exit-time registry.
  void Note(bool exclusive, const termios* settings);

  int fd_ = -1;
  bool held_ = false;  // in the registry
};

}  // namespace molta
