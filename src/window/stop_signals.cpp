#include "stop_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "upgrade.h"

namespace molta {
namespace {

int signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
  errno = saved;
}

}  // namespace

bool EndOnStopSignals(TForm1& form) {
  if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  auto* stop = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &form);
  QObject::connect(stop, &QSocketNotifier::activated, &form, [&form] { form.EndNow(); });
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  return true;
}

}  // namespace molta
