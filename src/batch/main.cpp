// molta-batch: MOLTA's upgrade on many ports at once, from the command line
// (see run.h and the manual page). The window, `molta`, is not touched.
#include <signal.h>

#include <QCoreApplication>
#include <cstdio>

#include "arguments.h"
#include "run.h"
#include "version.h"

int main(int argc, char** argv) {
  const molta::batch::Arguments args = molta::batch::ParseArguments(argc, argv);
  if (!args.error.empty()) {
    std::fprintf(stderr, "molta-batch: %s\n", args.error.c_str());
    // Called with nothing at all: what it takes.
    if (argc == 1) std::fputs(molta::batch::kUsage, stderr);
    return 2;
  }
  if (args.help) {
    std::fputs(molta::batch::kUsage, stdout);
    return 0;
  }
  if (args.version) {
    std::printf("%s\n", molta::VersionLine("molta-batch", MOLTA_VERSION).c_str());
    return 0;
  }
  // A reader that goes away (`| head`) must not end the upgrades midway.
  ::signal(SIGPIPE, SIG_IGN);
  // Qt wants an argv; the command line was read above.
  int qargc = 1;
  char name[] = "molta-batch";
  char* qargv[] = {name, nullptr};
  QCoreApplication app(qargc, qargv);
  app.setApplicationName("MOLTA");
  return molta::batch::Run(args.options);
}
