// batch_bench: what loading eight devices at once costs against loading one,
// in the same run; then 32 devices at once with the line's pace kept, as the
// program keeps it on every port, against pace_floor's CPU per character at
// the same pace. Prints figures; never fails on speed.
//
// The batch runs in this process (molta-batch's library, MOLTA's own pace
// off); the emulated KOLMEXes run in a child process, each reading at the
// pace of a 9600 bit/s line, so this process's CPU time is the batch's
// alone. The child tells, through shared memory, how many characters each
// device has read, which is all the pause after the stream needs to let a
// device catch up with a stream that ran a pty's buffer ahead of it.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kolmex_emulator.h"
#include "pace_floor.h"
#include "run.h"

namespace {

constexpr int kUnpaced = 9;  // one alone, then eight at once
constexpr int kPaced = 32;   // at once, reading at 2400 bit/s
constexpr int kDevices = kUnpaced + kPaced;
constexpr int kStreamChars = 28 + 57600;  // preamble and ImageText

struct Shared {
  std::atomic<int> ready{0};
  std::atomic<int> images[kDevices];
  std::atomic<unsigned long> received[kDevices];
  char slave[kDevices][64];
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
  for (int i = 0; i < kDevices; ++i) {
    kolmex::Options o;
    o.appSpeed = 2400;
    o.bootDelayMs = 50;
    o.pace = i < kUnpaced ? 9600 : -1;  // -1: at the speed set on the line
    o.onImage = [shared, i](int n, const kolmex::Image&) { shared->images[i] = n; };
    emus.push_back(std::make_unique<kolmex::Emulator>(o));
    std::snprintf(shared->slave[i], sizeof shared->slave[i], "%s",
                  emus.back()->SlavePath().c_str());
  }
  shared->ready = 1;
  while (getppid() != 1) {
    for (int i = 0; i < kDevices; ++i) shared->received[i] = emus[i]->ReceivedCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _exit(0);
}

struct Figures {
  double wall = 0;         // first "Sending data..." to last "Upgrade OK", s
  double slowest = 0;      // the longest of the ports' own streams, s
  double utilisation = 1;  // the lowest of the ports' (paced only)
  double cpuPerChar = 0;   // process CPU per streamed character, s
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
  molta::batch::Run(o);
  std::fclose(sink);
  f.wall = lastOk - firstData;
  f.cpuPerChar =
      (cpu1 - cpu0) / (static_cast<double>(kStreamChars) * static_cast<double>(devices.size()));
  return f;
}

void Row(const char* what, const std::string& one, const std::string& eight,
         const std::string& ratio, const char* target) {
  std::printf("| %-48s | %-10s | %-10s | %-6s | %-8s |\n", what, one.c_str(), eight.c_str(),
              ratio.c_str(), target);
}

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  void* mem =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 1;
  auto* shared = new (mem) Shared;
  // Before any thread or Qt object of this process.
  const pid_t child = fork();
  if (child == 0) PlayDevices(shared);
  while (!shared->ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  int argc = 1;
  char name[] = "batch_bench";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  std::printf("Each device reads at 9600 bit/s; the stream is %d characters a device.\n",
              kStreamChars);
  std::fflush(stdout);
  const Figures one = Load(shared, {0});
  const Figures eight = Load(shared, {1, 2, 3, 4, 5, 6, 7, 8});

  Row("figure", "one", "eight", "ratio", "target");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(8, '-').c_str(),
              std::string(10, '-').c_str());
  Row("stream wall time, Sending data... to Upgrade OK", Fmt("%.2f s", one.wall),
      Fmt("%.2f s", eight.wall), Fmt("%.3f", eight.wall / one.wall), "<= 1.05");
  Row("  the slowest port's own stream", Fmt("%.2f s", one.slowest), Fmt("%.2f s", eight.slowest),
      Fmt("%.3f", eight.slowest / one.slowest), "-");
  Row("process CPU per streamed character", Fmt("%.2f us", one.cpuPerChar * 1e6),
      Fmt("%.2f us", eight.cpuPerChar * 1e6), Fmt("%.2f", eight.cpuPerChar / one.cpuPerChar),
      "<= 1.5");
  Row("ports ended in Upgrade OK", std::to_string(one.ok), std::to_string(eight.ok), "-", "1, 8");
  std::fflush(stdout);

  // 32 at once, paced, each device reading at 2400 bit/s: four minutes.
  std::vector<int> paced;
  for (int i = kUnpaced; i < kDevices; ++i) paced.push_back(i);
  PaceFloor beside(2400, kStreamChars);
  const Figures all = Load(shared, paced, true);
  const double floor = beside.CpuPerChar();
  std::printf("\n%d devices at once, the line's pace kept, each reading at 2400 bit/s:\n\n",
              kPaced);
  std::printf("| %-48s | %-10s | %-10s | %-6s | %-8s |\n", "figure", "32 lines", "floor", "ratio",
              "target");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(12, '-').c_str(),
              std::string(12, '-').c_str(), std::string(8, '-').c_str(),
              std::string(10, '-').c_str());
  std::printf("| %-48s | %-10s | %-10s | %-6s | %-8s |\n", "the lowest line utilisation of the 32",
              Fmt("%.4f", all.utilisation).c_str(), "1", "-", ">= 0.998");
  std::printf("| %-48s | %-10s | %-10s | %-6s | %-8s |\n", "process CPU per character, per device",
              Fmt("%.2f us", all.cpuPerChar * 1e6).c_str(), Fmt("%.2f us", floor * 1e6).c_str(),
              Fmt("%.2f", all.cpuPerChar / floor).c_str(), "<= 0.5");
  std::printf("| %-48s | %-10s | %-10s | %-6s | %-8s |\n", "ports ended in Upgrade OK",
              std::to_string(all.ok).c_str(), "-", "-", "32");

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
