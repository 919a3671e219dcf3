// Starting without a display the window can be shown on.
//
// How it works. Qt ends the process with abort() (and a core) when no
// platform can start: no display named, one that cannot be reached, a
// platform plugin that is missing or does not load. The operator gets what
// Qt said and then MOLTA's one line on stderr, and exit status 1, instead.
// DisplayNamed() answers the first case before the application object is
// made (one line, nothing from Qt); PlatformStart, alive while it is made,
// holds back what Qt says meanwhile, writes it all out when Qt's fatal
// message comes (Qt's words first, the fatal one last, then MOLTA's line
// naming the display), and otherwise passes it on once Qt has started. Reads
// only what names the display and the platform (DISPLAY, WAYLAND_DISPLAY,
// QT_QPA_PLATFORM), nothing of MOLTA's own.
#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

namespace molta {

// True when a display is named, or a platform chosen outright (as tests do
// with QT_QPA_PLATFORM=offscreen); otherwise says so on stderr.
bool DisplayNamed();

class PlatformStart {
 public:
  PlatformStart();
  // Qt has started: what it said meanwhile goes to the usual handler.
  ~PlatformStart();
  PlatformStart(const PlatformStart&) = delete;
  PlatformStart& operator=(const PlatformStart&) = delete;

 private:
  QtMessageHandler previous_;
};

}  // namespace molta
