// molta-batch --list and --forget: the COM numbers as the window has them,
// for the operator and for scripts. Opens nothing.
//
// --list prints one row per COM number, then a row per adapter present
// that has none (every number in use), then a comment naming the memory's
// file. A row's first four fields are single words separated by spaces, the
// fifth is free text to the end of the line:
//   COM3  /dev/ttyUSB1  present  usb-0403:6001-A10K2LQ9-if00-port0  FT232R USB UART A10K2LQ9
//   COM4  -             absent   pci-0000:00:14.0-usb-0:2:1.0-port0  CH340, last seen
//   2026-12-13T09:30:00Z
// number (or "-"), device (or "-"), state (free, on-board, console,
// present, absent, unnumbered), the adapter's identity (or "-"), what it
// is. With --json, one object per row with the same fields (com, device,
// state, adapter, what, lastSeen). A fault of the memory goes to `err`.
#pragma once

#include "arguments.h"

namespace molta::batch {

int ListComNumbers(const Options& options);
int ForgetComNumber(const Options& options);

}  // namespace molta::batch
