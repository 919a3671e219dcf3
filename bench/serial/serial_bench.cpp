// serial_bench: what the serial layer costs, in figures (no pass/fail).
//
//   1. The stream: PutChar of one character to its OnTxEmpty handled on the
//      UI thread, on a pty whose master a reader thread drains. A pty adds
//      no line time (TIOCOUTQ reads 0 at once), so this is program time.
//      The engine sends its image this way, one character per event.
//   2. Idle: process CPU time while an open port sits quiet.
//   3. The paced stream: the same, with the line's pace kept, as every
//      port is paced: the line's utilisation and the process CPU per
//      character, beside pace_floor's (one clock_nanosleep and one write a
//      character) at the same pace, in the same run. At 9600 bit/s a whole
//      stream's 57,628 characters, at 2400 the first 4,800 of them.
//
// Usage: serial_bench [characters=20000] [idle seconds=10] [paced=1]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pace_floor.h"
#include "vacomm.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds() {
  return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}
double ThreadCpuSeconds() {
  return CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

struct Pty {
  int master = -1;
  std::string slave;
  std::filesystem::path dir;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
      std::perror("posix_openpt");
      std::exit(1);
    }
    slave = ptsname(master);
    char tmpl[] = "/tmp/molta-serial-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_symlink(slave, dir / "port0");
  }
  ~Pty() {
    if (master >= 0) close(master);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path() const { return (dir / "port0").string(); }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// readerPauseUs 0: the reader wakes for every character, as the loader
// emulator does; otherwise it sleeps that long between reads, so its
// wake-ups disturb the UI thread less (2 cores are shared by the UI thread,
// the reader and the kernel's pty worker).
void Stream(int count, int readerPauseUs) {
  Pty pty;
  molta::TVaComm comm;
  comm.SetKeepPace(false);  // the layer's own cost, not the line's time
  comm.Open(pty.Path());

  // Blocking reads, one system call a wake-up; the master reads EIO once the
  // port is closed, which ends the thread.
  std::atomic<long> drained{0};
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(pty.master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += n;
      if (readerPauseUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(readerPauseUs));
    }
  });

  const int warmup = std::min(1000, count / 10);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  QEventLoop loop;
  int sent = 0;
  Clock::time_point putAt;
  Clock::time_point firstAt;
  double cpuAtFirst = 0;
  double uiCpuAtFirst = 0;
  auto send = [&] {
    ++sent;
    if (sent == warmup + 1) {
      firstAt = Clock::now();
      cpuAtFirst = ProcessCpuSeconds();
      uiCpuAtFirst = ThreadCpuSeconds();
    }
    putAt = Clock::now();
    comm.PutChar(static_cast<char>('A' + sent % 26));
  };
  comm.OnTxEmpty = [&] {
    const auto now = Clock::now();
    if (sent > warmup) us.push_back(std::chrono::duration<double, std::micro>(now - putAt).count());
    if (sent < warmup + count)
      send();
    else
      loop.quit();
  };
  QTimer::singleShot(0, &loop, send);
  loop.exec();
  const double wall = std::chrono::duration<double>(Clock::now() - firstAt).count();
  const double cpu = ProcessCpuSeconds() - cpuAtFirst;
  const double uiCpu = ThreadCpuSeconds() - uiCpuAtFirst;
  comm.Close();
  reader.join();

  double sum = 0;
  for (double v : us) sum += v;
  std::printf(
      "stream: %d characters (after %d warm-up), PutChar -> OnTxEmpty handled;"
      " reader %s\n",
      count, warmup, readerPauseUs > 0 ? "drains every ~1 ms" : "wakes per character");
  std::printf("  median %.2f us  p99 %.2f us  (p10 %.2f  p90 %.2f  mean %.2f  max %.1f us)\n",
              Percentile(us, 0.5), Percentile(us, 0.99), Percentile(us, 0.1), Percentile(us, 0.9),
              sum / static_cast<double>(us.size()), Percentile(us, 1.0));
  std::printf("  whole loop %.2f us/character (%.0f characters/s)\n", wall * 1e6 / count,
              count / wall);
  std::printf("  CPU per character: UI thread %.2f us, whole process (reader too) %.2f us\n",
              uiCpu * 1e6 / count, cpu * 1e6 / count);
  std::printf("  (target: at most 10 us per character; the reader thread drained %ld)\n",
              drained.load());
}

void Idle(int seconds) {
  Pty pty;
  molta::TVaComm comm;
  comm.SetKeepPace(false);  // the layer's own cost, not the line's time
  comm.OnRxChar = [&](int) { comm.ReadAll(); };
  comm.OnTxEmpty = [] {};
  comm.Open(pty.Path());
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  const double cpu0 = ProcessCpuSeconds();
  loop.exec();
  const double cpu = ProcessCpuSeconds() - cpu0;
  std::printf("idle: open port, %d s: process CPU %.3f ms (%.4f%% of one core)\n", seconds,
              cpu * 1e3, cpu * 100.0 / seconds);
}

void Paced(molta::TBaudrate speed, int count) {
  const int bits = molta::BaudrateBits(speed);
  Pty pty;
  // The far end drains the line from a process of its own: the CPU counted
  // here is the serial layer's.
  const pid_t reader = fork();
  if (reader == 0) {
    char buf[4096];
    while (read(pty.master, buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  molta::TVaComm comm;
  comm.SetBaudrate(speed);
  comm.Open(pty.Path());
  QEventLoop loop;
  int sent = 0;
  Clock::time_point firstAt, lastAt;
  double cpu0 = 0;
  PaceFloor beside(bits, count);
  comm.OnTxEmpty = [&] {
    if (sent == count) {
      loop.quit();
      return;
    }
    if (sent == 0) {
      firstAt = Clock::now();
      cpu0 = ProcessCpuSeconds();
    }
    comm.PutChar('K');
    lastAt = Clock::now();
    ++sent;
  };
  QTimer::singleShot(0, &loop, [&] { comm.OnTxEmpty(); });
  loop.exec();
  const double cpu = (ProcessCpuSeconds() - cpu0) / count;
  // The line is busy from the first character to the end of the last.
  const double charTime = 10.0 / bits;
  const double wall = std::chrono::duration<double>(lastAt - firstAt).count() + charTime;
  comm.Close();
  kill(reader, SIGTERM);
  waitpid(reader, nullptr, 0);
  const double floor = beside.CpuPerChar();
  std::printf(
      "paced stream at %d bit/s, %d characters: utilisation %.5f (target >= 0.998);"
      " process CPU %.2f us a character, floor %.2f us (%.2fx, target <= 0.5x)\n",
      bits, count, count * charTime / wall, cpu * 1e6, floor * 1e6, cpu / floor);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 10;
  if (count > 0) {
    Stream(count, 0);
    Stream(count, 1000);
  }
  if (idle > 0) Idle(idle);
  if (argc <= 3 || std::atoi(argv[3]) != 0) {
    Paced(molta::br9600, 28 + 57600);
    Paced(molta::br2400, 4800);
  }
  return 0;
}
