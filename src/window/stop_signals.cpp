#include "stop_signals.h"

#include <QSocketNotifier>

#include "stop_signal_pipe.h"
#include "upgrade.h"

namespace molta {

bool EndOnStopSignals(TForm1& form) {
  // For the rest of the process: the window's end is the program's.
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
