// The stop signals brought to an event loop through a pipe: each counted,
// none blocking its handler, the handlers before put back.
#include "stop_signal_pipe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>

namespace molta {
namespace {

// Each stop signal is counted once it is raised, as often as it comes; the
// handler leaves errno as it found it (it interrupts whatever the program
// was doing). A pipe full of unread signals (a loop that does not take
// them) does not block the handler: the extra ones are dropped, the count
// that matters (at least one) is there.
TEST(StopSignalPipe, CountsEachStopSignalAndNeverBlocks) {
  StopSignalPipe pipe;
  ASSERT_GE(pipe.fd(), 0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    errno = EDOM;
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(errno, EDOM);
    pollfd p{pipe.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the loop is not woken";
    EXPECT_EQ(pipe.Take(), 1);
    EXPECT_EQ(pipe.Take(), 0);
  }
  for (int i = 0; i < 3; ++i) raise(SIGTERM);
  EXPECT_EQ(pipe.Take(), 3);
  for (int i = 0; i < 200'000; ++i) raise(SIGINT);  // far more than a pipe holds
  const int taken = pipe.Take();
  EXPECT_GT(taken, 0);
  EXPECT_LT(taken, 200'000);
}

// The handlers there before are put back when the pipe goes, and a second
// pipe afterwards works as the first.
TEST(StopSignalPipe, PutsBackTheHandlersItFound) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before[3];
  const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sigaction(sigs[i], &ignore, &before[i]), 0);
  {
    StopSignalPipe pipe;
    struct sigaction now {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);
  }
  for (const int sig : sigs) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << sig;
  }
  {
    StopSignalPipe again;
    ASSERT_GE(again.fd(), 0);
    raise(SIGHUP);
    EXPECT_EQ(again.Take(), 1);
  }
  for (int i = 0; i < 3; ++i) sigaction(sigs[i], &before[i], nullptr);
}

}  // namespace
}  // namespace molta
