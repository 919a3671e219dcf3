// SIGINT, SIGTERM and SIGHUP brought to an event loop: the handler writes
// one byte to a pipe and does nothing else; the loop watches the pipe's
// read end and counts what arrived. One per process at a time: the
// handlers are the process's own. Plain POSIX; no Qt.
#pragma once

#include <signal.h>

#include <array>

namespace molta {

class StopSignalPipe {
 public:
  // Installs the handlers, keeping the ones before; if the pipe cannot be
  // made, nothing is installed and fd() is -1 (the signals keep their
  // default action).
  StopSignalPipe();
  // Puts the handlers back as they were and closes the pipe.
  ~StopSignalPipe();
  StopSignalPipe(const StopSignalPipe&) = delete;
  StopSignalPipe& operator=(const StopSignalPipe&) = delete;

  int fd() const;
  // Reads what is waiting; how many signals that was.
  int Take();

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};

}  // namespace molta
