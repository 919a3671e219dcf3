/*
 * Brings stop signals to an event loop through one process-wide pipe: OnStopSignal writes a byte
 * per signal, Take drains the non-blocking read end to count them, and the destructor restores the
 * saved handlers and sets both ends back to -1.
 */
#include "stop_signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace molta {
namespace {

int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  // The write may change errno under the interrupted code, so it is restored before returning.
  const int saved = errno;
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
  errno = saved;
}

}  // namespace

StopSignalPipe::StopSignalPipe() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &previous_[i]);
}

StopSignalPipe::~StopSignalPipe() {
  if (signalPipe[0] < 0) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

int StopSignalPipe::fd() const {
  return signalPipe[0];
}

int StopSignalPipe::Take() {
  int count = 0;
  char buf[16];
  for (ssize_t n; signalPipe[0] >= 0 && (n = ::read(signalPipe[0], buf, sizeof buf)) > 0;)
    count += static_cast<int>(n);
  return count;
}

}  // namespace molta
