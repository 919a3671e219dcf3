// pace_floor: the least a program can do to keep a serial line's pace: one
// clock_nanosleep to an absolute deadline and one write of one character,
// character after character, at 10 bits a character. The benchmarks run it
// beside MOLTA in the same run and set its process CPU per character as the
// floor of MOLTA's paced stream. It writes to a pseudo-terminal of its own,
// whose other end a child process reads, so its CPU time is the writer's.
//
//   pace_floor BITS_PER_SECOND CHARACTERS
//
// Prints "<CPU per character in us> <line utilisation>" and exits 0.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pace_floor BITS_PER_SECOND CHARACTERS\n");
    return 2;
  }
  const long bits = std::atol(argv[1]);
  const long count = std::atol(argv[2]);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return 1;
  const int fd = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (fd < 0) return 1;
  const pid_t reader = fork();
  if (reader == 0) {
    char buf[256];
    while (read(master, buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  const long long charNs = 10'000'000'000LL / bits;
  timespec next{}, cpu0{}, cpu1{}, wall0{}, wall1{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  wall0 = next;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const char c = 'K';
  for (long i = 0; i < count; ++i) {
    next.tv_nsec += charNs;
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
    if (write(fd, &c, 1) != 1) return 1;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  clock_gettime(CLOCK_MONOTONIC, &wall1);
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
  const double wall = (wall1.tv_sec - wall0.tv_sec) + (wall1.tv_nsec - wall0.tv_nsec) * 1e-9;
  std::printf("%.3f %.5f\n", cpu / count * 1e6, count * charNs * 1e-9 / wall);
  kill(reader, SIGTERM);
  waitpid(reader, nullptr, 0);
  return 0;
}
