// GoogleTest main for tests that need a QApplication: offscreen, never on a
// display the test did not make, unless QT_QPA_PLATFORM asks for one (as
// `xvfb-run ... QT_QPA_PLATFORM=xcb e2e_tests` does on purpose). Nor on the
// developer's session bus: the address names none, so neither the window's
// Desktop nor Qt falls back on $XDG_RUNTIME_DIR/bus or an X11 autolaunch; a
// test that wants a bus starts its own. Qt's runtime folder is a private
// one when none is set, removed at the end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/molta-tests-have-no-session-bus", 1);
  std::string runtime;
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    char dir[] = "/tmp/molta-tests-runtime-XXXXXX";
    if (mkdtemp(dir)) {
      runtime = dir;
      setenv("XDG_RUNTIME_DIR", dir, 1);
    }
  }
  int status = 0;
  {
    QApplication app(argc, argv);
    app.setApplicationName("MOLTA");
    status = RUN_ALL_TESTS();
  }
  if (!runtime.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
  }
  return status;
}
