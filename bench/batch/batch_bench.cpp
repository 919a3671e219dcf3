// batch_bench: what loading eight devices at once costs against loading one,
// in the same run; then, with the line's pace kept as the program keeps it on
// every port, one device alone and 128 at once, against pace_floor's CPU per
// character at the same pace. Prints figures; never fails on speed.
//
//   batch_bench [--paced] [--devices N] [--idle N]
//
// --paced: the paced part alone; --devices: how many at once there (128).
// --idle: the idle part alone, with N ports (16) whose devices never answer:
// wake-ups and CPU per port, counted by the kernel for the ports' threads.
//
// The batch runs in this process (molta-batch's library, MOLTA's own pace
// off); the emulated KOLMEXes run in a child process, each reading at the
// pace of a 9600 bit/s line, so this process's CPU time is the batch's
// alone. The child tells, through shared memory, how many characters each
// device has read, which is all the pause after the stream needs to let a
// device catch up with a stream that ran a pty's buffer ahead of it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kolmex_emulator.h"
#include "pace_floor.h"
#include "proc_look.h"
#include "run.h"

namespace {

constexpr int kUnpaced = 9;          // one alone, then eight at once
constexpr int kMostPaced = 1 + 512;  // one alone, then up to 512 at once, at 2400 bit/s
constexpr int kDevices = kUnpaced + kMostPaced;
constexpr int kStreamChars = 28 + 57600;  // preamble and ImageText
int paced = 128;                          // at once (--devices)
constexpr int kMostIdle = 64;
int idle = 16;  // ports whose devices never answer (--idle)

struct Shared {
  std::atomic<int> ready{0};
  std::atomic<int> images[kDevices];
  std::atomic<unsigned long> received[kDevices];
  char slave[kDevices][64];
  char idleSlave[kMostIdle][64];
};
static_assert(std::atomic<unsigned long>::is_always_lock_free);

double Cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The child: the devices, until the parent is gone.
[[noreturn]] void PlayDevices(Shared* shared) {
  std::vector<std::unique_ptr<kolmex::Emulator>> emus;
  const int devices = kUnpaced + 1 + paced;
  for (int i = 0; i < devices; ++i) {
    kolmex::Options o;
    o.appSpeed = 2400;
    o.bootDelayMs = 50;
    o.pace = i < kUnpaced ? 9600 : -1;  // -1: at the speed set on the line
    // Paced: a FIFO's worth a read, as a device with a UART takes it, so
    // that 129 devices on two processors read on time (each character still
    // counts at the line's clock).
    if (i >= kUnpaced) o.readAhead = 16;
    o.onImage = [shared, i](int n, const kolmex::Image&) { shared->images[i] = n; };
    emus.push_back(std::make_unique<kolmex::Emulator>(o));
    std::snprintf(shared->slave[i], sizeof shared->slave[i], "%s",
                  emus.back()->SlavePath().c_str());
  }
  // Devices that never answer: what is written to them is read and dropped.
  std::vector<int> silent;
  for (int i = 0; i < idle; ++i) {
    const int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) _exit(1);
    std::snprintf(shared->idleSlave[i], sizeof shared->idleSlave[i], "%s", ptsname(m));
    silent.push_back(m);
  }
  shared->ready = 1;
  char drop[4096];
  while (getppid() != 1) {
    for (int i = 0; i < devices; ++i) shared->received[i] = emus[i]->ReceivedCount();
    for (const int m : silent)
      while (::read(m, drop, sizeof drop) > 0) {
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _exit(0);
}

struct Figures {
  double wall = 0;         // first "Sending data..." to last "Upgrade OK", s
  double run = 0;          // the whole run, from its start to its tally, s
  double slowest = 0;      // the longest of the ports' own streams, s
  double utilisation = 1;  // the lowest of the ports' (paced only)
  double cpuPerChar = 0;   // process CPU per streamed character, s
  double cpuShare = 0;     // process CPU over the stream's wall time, of one core
  long peakRssKb = 0;      // the most resident memory seen during the run
  int peakThreads = 0, peakFds = 0;
  int ok = 0;
};

Figures Load(Shared* shared, const std::vector<int>& devices, bool paced = false) {
  std::map<std::string, int> index;
  molta::batch::Options o;
  for (int i : devices) {
    o.ports.push_back(shared->slave[i]);
    index[shared->slave[i]] = i;
  }
  o.keepPace = paced;
  o.live = 0;
  std::FILE* sink = std::fopen("/dev/null", "w");
  o.out = sink;
  o.beforePause = [&](const std::string& port, int ms) {
    // Before the pause after the last character: the device catches up
    // with a stream that kept no pace.
    if (ms >= 1000 && !paced) {
      const int i = index.at(port);
      unsigned long seen = shared->received[i];
      auto quiet = std::chrono::steady_clock::now();
      const auto end = quiet + std::chrono::minutes(2);
      while (std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(300) &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (const unsigned long now = shared->received[i]; now != seen) {
          seen = now;
          quiet = std::chrono::steady_clock::now();
        }
      }
    }
  };
  double firstData = -1, lastOk = 0, cpu0 = 0, cpu1 = 0;
  std::map<std::string, double> dataAt;
  Figures f;
  o.onEvent = [&](const molta::batch::Event& e) {
    if (e.kind == molta::batch::Event::Kind::Progress) {
      f.peakRssKb = std::max(f.peakRssKb, molta::test::ProcStatusKb("/proc/self", "VmRSS:"));
      f.peakThreads = std::max(f.peakThreads, molta::test::ProcEntries("/proc/self/task"));
      f.peakFds = std::max(f.peakFds, molta::test::ProcEntries("/proc/self/fd"));
    }
    if (e.kind != molta::batch::Event::Kind::Status) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const double t = std::chrono::duration<double>(now).count();
    if (e.text == "Sending data...") {
      dataAt[e.port] = e.elapsed;
      if (firstData < 0) {
        firstData = t;
        cpu0 = Cpu();
      }
    } else if (e.text == "Upgrade OK") {
      lastOk = t;
      cpu1 = Cpu();
      const double stream = e.elapsed - dataAt[e.port];
      f.slowest = std::max(f.slowest, stream);
      f.utilisation = std::min(f.utilisation, kStreamChars * 10.0 / 2400 / (stream - 2.0));
      ++f.ok;
    }
  };
  const auto begun = std::chrono::steady_clock::now();
  molta::batch::Run(o);
  f.run = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  std::fclose(sink);
  f.wall = lastOk - firstData;
  f.cpuShare = (cpu1 - cpu0) / f.wall;
  f.cpuPerChar =
      (cpu1 - cpu0) / (static_cast<double>(kStreamChars) * static_cast<double>(devices.size()));
  return f;
}

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// What the kernel counts for this process's port threads: context switches
// (a voluntary one is a sleep that ended, a wake-up; an involuntary one a
// turn taken from it), and their time on a processor.
struct PortThreads {
  int threads = 0;
  long voluntary = 0, involuntary = 0;
  double cpu = 0;  // s
};

PortThreads LookAtPortThreads() {
  PortThreads t;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("port ", 0) != 0) continue;
    ++t.threads;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        t.voluntary += std::atol(line.c_str() + 24);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.involuntary += std::atol(line.c_str() + 27);
    }
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    schedstat >> ns;
    t.cpu += ns * 1e-9;
  }
  return t;
}

// `idle` ports whose devices never answer, each ticking every 150 ms and
// hunting every 30 ticks as the window does: their wake-ups and CPU,
// measured over the middle of a run of kIdleRun seconds.
void Idle(Shared* shared) {
  constexpr int kIdleRun = 40, kSettle = 5, kMeasured = 30;
  molta::batch::Options o;
  for (int i = 0; i < idle; ++i) o.ports.push_back(shared->idleSlave[i]);
  o.keepPace = true;
  o.live = 0;
  o.timeoutSeconds = kIdleRun;
  std::FILE* sink = std::fopen("/dev/null", "w");
  o.out = sink;
  PortThreads first, last;
  double load = 0;
  std::thread look([&] {
    std::this_thread::sleep_for(std::chrono::seconds(kSettle));
    first = LookAtPortThreads();
    std::this_thread::sleep_for(std::chrono::seconds(kMeasured));
    last = LookAtPortThreads();
    std::ifstream("/proc/loadavg") >> load;
  });
  molta::batch::Run(o);
  look.join();
  std::fclose(sink);
  const double per = 1.0 / (idle * kMeasured);  // per port and second
  const double ticks = 1000.0 / 150;            // a second's ticks
  const double woken = static_cast<double>(last.voluntary - first.voluntary) * per;
  const double turned = static_cast<double>(last.involuntary - first.involuntary) * per;
  const double cpu = (last.cpu - first.cpu) * per;
  std::printf("%d ports whose devices never answer, %d s measured (port threads: %d), load %.1f\n",
              idle, kMeasured, last.threads, load);
  std::printf("| %-44s | %-12s | %-14s |\n", "figure, per idle port", "measured", "target");
  std::printf("|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(14, '-').c_str(),
              std::string(16, '-').c_str());
  std::printf("| %-44s | %-12s | %-14s |\n", "wake-ups a second (sleeps that ended)",
              Fmt("%.2f", woken).c_str(), "-");
  std::printf("| %-44s | %-12s | %-14s |\n", "  a tick's (6.67 ticks a second)",
              Fmt("%.2f", woken / ticks).c_str(), "1 + the hunts'");
  std::printf("| %-44s | %-12s | %-14s |\n", "turns taken by others a second",
              Fmt("%.2f", turned).c_str(), "-");
  std::printf("| %-44s | %-12s | %-14s |\n", "CPU, of one core", Fmt("%.3f %%", cpu * 100).c_str(),
              "<= 0.1 %");
  std::printf("\n");
  std::fflush(stdout);
}

void Row(const char* what, const std::string& one, const std::string& eight,
         const std::string& ratio, const char* target) {
  std::printf("| %-48s | %-10s | %-10s | %-6s | %-8s |\n", what, one.c_str(), eight.c_str(),
              ratio.c_str(), target);
}

}  // namespace

int main(int argc, char** argv) {
  bool pacedOnly = false, idleOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--paced") == 0) pacedOnly = true;
    if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idleOnly = true;
      idle = std::clamp(std::atoi(argv[++i]), 1, kMostIdle);
    }
    if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc)
      paced = std::clamp(std::atoi(argv[++i]), 1, kMostPaced - 1);
  }
  signal(SIGPIPE, SIG_IGN);
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 1;
  auto* shared = new (mem) Shared;
  // Before any thread or Qt object of this process.
  const pid_t child = fork();
  if (child == 0) PlayDevices(shared);
  while (!shared->ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  int qargc = 1;
  char name[] = "batch_bench";
  char* qargv[] = {name, nullptr};
  QCoreApplication app(qargc, qargv);

  auto rule = [] {
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(8, '-').c_str(),
                std::string(10, '-').c_str());
  };
  if (!pacedOnly) Idle(shared);
  if (idleOnly) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
  }
  if (!pacedOnly) {
    std::printf("Each device reads at 9600 bit/s; the stream is %d characters a device.\n",
                kStreamChars);
    std::fflush(stdout);
    const Figures one = Load(shared, {0});
    const Figures eight = Load(shared, {1, 2, 3, 4, 5, 6, 7, 8});

    Row("figure", "one", "eight", "ratio", "target");
    rule();
    Row("stream wall time, Sending data... to Upgrade OK", Fmt("%.2f s", one.wall),
        Fmt("%.2f s", eight.wall), Fmt("%.3f", eight.wall / one.wall), "<= 1.05");
    Row("  the slowest port's own stream", Fmt("%.2f s", one.slowest), Fmt("%.2f s", eight.slowest),
        Fmt("%.3f", eight.slowest / one.slowest), "-");
    Row("process CPU per streamed character", Fmt("%.2f us", one.cpuPerChar * 1e6),
        Fmt("%.2f us", eight.cpuPerChar * 1e6), Fmt("%.2f", eight.cpuPerChar / one.cpuPerChar),
        "<= 1.5");
    Row("ports ended in Upgrade OK", std::to_string(one.ok), std::to_string(eight.ok), "-", "1, 8");
    std::printf("\n");
    std::fflush(stdout);
  }

  // The line's pace kept, each device reading at 2400 bit/s: one alone, then
  // `paced` at once, pace_floor beside each; four minutes each.
  std::printf(
      "The line's pace kept, each device reading at 2400 bit/s: one alone, then %d at once.\n",
      paced);
  std::fflush(stdout);
  PaceFloor besideOne(2400, kStreamChars);
  const Figures alone = Load(shared, {kUnpaced}, true);
  const double floorOne = besideOne.CpuPerChar();
  std::vector<int> many;
  for (int i = 0; i < paced; ++i) many.push_back(kUnpaced + 1 + i);
  PaceFloor beside(2400, kStreamChars);
  const Figures all = Load(shared, many, true);
  const double floor = beside.CpuPerChar();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);

  const std::string at = std::to_string(paced) + " at once";
  std::printf("\n");
  Row("figure, paced, 2400 bit/s", "one alone", at, "ratio", "target");
  rule();
  Row("the whole run, start to tally", Fmt("%.2f s", alone.run), Fmt("%.2f s", all.run),
      Fmt("%.4f", all.run / alone.run), "<= 1.01");
  Row("stream wall time, Sending data... to Upgrade OK", Fmt("%.2f s", alone.wall),
      Fmt("%.2f s", all.wall), Fmt("%.4f", all.wall / alone.wall), "<= 1.01");
  Row("the lowest line utilisation", Fmt("%.4f", alone.utilisation), Fmt("%.4f", all.utilisation),
      "-", ">= 0.998");
  Row("process CPU, of one core", Fmt("%.2f %%", alone.cpuShare * 100),
      Fmt("%.2f %%", all.cpuShare * 100), "-", "< 25 %");
  Row("process CPU per character, per device", Fmt("%.2f us", alone.cpuPerChar * 1e6),
      Fmt("%.2f us", all.cpuPerChar * 1e6), "-", "-");
  Row("  pace_floor beside it", Fmt("%.2f us", floorOne * 1e6), Fmt("%.2f us", floor * 1e6), "-",
      "-");
  Row("  the process's over the floor's", Fmt("%.2f", alone.cpuPerChar / floorOne),
      Fmt("%.2f", all.cpuPerChar / floor), "-", "<= 0.33");
  Row("peak resident memory (the bench's process)", Fmt("%.1f MiB", alone.peakRssKb / 1024.0),
      Fmt("%.1f MiB", all.peakRssKb / 1024.0), "-", "< 32 MiB");
  Row("threads at the peak", std::to_string(alone.peakThreads), std::to_string(all.peakThreads),
      "-", "-");
  Row("open descriptors at the peak", std::to_string(alone.peakFds), std::to_string(all.peakFds),
      "-", Fmt("< %.0f", static_cast<double>(files.rlim_cur)).c_str());
  Row("ports ended in Upgrade OK", std::to_string(alone.ok), std::to_string(all.ok), "-",
      ("1, " + std::to_string(paced)).c_str());

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
