// SIGTERM, SIGINT and SIGHUP (the desktop or the terminal going away) end
// the program at any moment, in two stages.
//
// From the first line of main until the window exists, a stop signal ends
// the process at once with status 0, from the handler itself: nothing is
// open yet that needs closing (no port opens before "Start!", which needs
// the running window), and what may be waiting then (a display or a bus
// that does not answer, Qt starting) cannot be interrupted any other way.
//
// Once the window exists, a stop signal ends the program as a confirmed exit
// would: the timer stops, the port is closed and its exclusive mode taken
// back, and no question is asked. The signal reaches the event loop through
// a pipe; nothing else runs in the handler.
#pragma once

namespace molta {

class TForm1;

// The first stage; call first thing in main.
void EndAtOnceOnStopSignals();

// The second stage, for the whole process; call once, after the window
// exists. Returns false if the pipe could not be made (the signals then keep
// the action they had).
bool EndOnStopSignals(TForm1& form);

}  // namespace molta
