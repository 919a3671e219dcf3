// molta-batch's run: the upgrade of many devices at once, from the command
// line.
//
// How it works. Every port gets a PortThread of its own (port_thread.h): a
// thread with its own Qt event loop that runs one engine on one port, as
// the window runs it, so each device sees the window's protocol on the
// wire, and one device's reset gap or end pause never holds up another's
// stream. The main thread's loop (MainLoop) starts them, takes their events
// through the Outbox and prints them (report.h: a live row per port on a
// terminal, a time-stamped line per stage and per tenth of the stream
// otherwise, or one JSON object per event), watches for USB serial adapters
// in --watch mode (watch.h), and turns SIGINT/SIGTERM/SIGHUP into stops: the
// first lets each stream run to its next check point (a confirmed exit in
// the window) and stops waking ports at once; the second stops every port
// at once, in an engine pause too. At the end it prints the tally, in
// upgrades and in devices (each device by its last upgrade). Every port is
// closed, and its exclusive mode taken back, before Run returns.
//
// --list and --forget answer from the COM numbers' room (comports.h) and
// open nothing.
//
// Run needs a Q(Core)Application and runs on its thread; one at a time per
// process (it owns the stop signals while it runs).
#pragma once

#include "arguments.h"

namespace molta::batch {

// Runs what the options ask. 0: every device ended in "Upgrade OK" (or the
// list was printed, the number forgotten); 1: one did not (or the number
// could not be forgotten); 2: refused options (printed to `err`, nothing
// opened).
int Run(const Options& options);

}  // namespace molta::batch
