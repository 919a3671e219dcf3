// SIGTERM, SIGINT and SIGHUP (the desktop or the terminal going away) end
// the program as a confirmed exit would: the timer stops, the port is closed
// and its exclusive mode taken back, and no question is asked. The signal
// reaches the event loop through a pipe; nothing else runs in the handler.
#pragma once

namespace molta {

class TForm1;

// Installs the handlers for the whole process; call once, after the window
// exists. Returns false if the pipe could not be made (the signals then keep
// their default action).
bool EndOnStopSignals(TForm1& form);

}  // namespace molta
