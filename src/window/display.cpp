#include "display.h"

#include <unistd.h>

#include <QByteArray>
#include <cstdio>
#include <string>

namespace molta {
namespace {

struct HeldMessage {
  QtMsgType type;
  QByteArray file, function, category;
  int line;
  QString text;
};
std::vector<HeldMessage> held;

// What names the display and the platform, as "VAR=value, ...".
std::string DisplayNames() {
  std::string names;
  for (const char* var : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const QByteArray value = qgetenv(var);
    if (value.isEmpty()) continue;
    if (!names.empty()) names += ", ";
    names += std::string(var) + "=" + value.toStdString();
  }
  return names;
}

void Say(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  QByteArray line = qFormatLogMessage(type, context, text).toLocal8Bit();
  if (!line.endsWith('\n')) line += '\n';
  std::fputs(line.constData(), stderr);
}

void HoldWhileStarting(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // MOLTA's line first, what it meant and what to do; then Qt's own words,
    // what failed (no such plugin, a plugin that does not load, a display
    // that does not answer), before its advice can be taken for the fix.
    const std::string line =
        "molta: cannot show the window: Qt could not start on the display (" + DisplayNames() +
        "). Check that the display is running and that this user may use it (XAUTHORITY, xhost), "
        "or load devices without a display with molta-batch. What Qt said:\n";
    std::fputs(line.c_str(), stderr);
    for (const HeldMessage& m : held)
      Say(m.type,
          QMessageLogContext(m.file.constData(), m.line, m.function.constData(),
                             m.category.constData()),
          m.text);
    Say(type, context, text);
    std::fflush(stderr);
    // Nothing is set up yet that needs taking down, and Qt is half made.
    _exit(1);
  }
  held.push_back({type, context.file, context.function, context.category, context.line, text});
}

}  // namespace

bool DisplayNamed() {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return true;
  std::fputs(
      "molta: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set): start "
      "it from a desktop session, or over ssh with X forwarding (ssh -X), or load devices without "
      "a "
      "display with molta-batch\n",
      stderr);
  return false;
}

PlatformStart::PlatformStart() : previous_(qInstallMessageHandler(HoldWhileStarting)) {}

PlatformStart::~PlatformStart() {
  qInstallMessageHandler(previous_);
  for (const HeldMessage& m : held)
    previous_(m.type,
              QMessageLogContext(m.file.constData(), m.line, m.function.constData(),
                                 m.category.constData()),
              m.text);
  held.clear();
}

}  // namespace molta
