#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "stop_signal_pipe.h"
#include "upgrade.h"

namespace molta {
namespace {

void EndAtOnce(int) {
  _exit(0);
}

}  // namespace

void EndAtOnceOnStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = EndAtOnce;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool EndOnStopSignals(TForm1& form) {
  // For the rest of the process: the window's end is the program's. The
  // pipe's handlers take over from the first stage's in one step.
  static StopSignalPipe stopSignals;
  if (stopSignals.fd() < 0) return false;
  auto* stop = new QSocketNotifier(stopSignals.fd(), QSocketNotifier::Read, &form);
  QObject::connect(stop, &QSocketNotifier::activated, &form, [&form] {
    stopSignals.Take();
    form.EndNow();
  });
  return true;
}

}  // namespace molta
