// molta_bench: what MOLTA costs the operator's machine, beside the floor
// each figure has on the same machine, measured in one run. Prints figures;
// never fails on speed.
//
//   molta_bench [--repeat N]        the whole table (N upgrades for the
//                                   repeat row, default 50)
//
// MOLTA runs here as the real window (offscreen), the real serial layer and
// the engine, in this process; the emulated KOLMEX runs as its own process
// (kolmex-emulator) on a pseudo-terminal, so this process's CPU time and
// memory are MOLTA's alone. Internal subcommands (--startup, --floor-window,
// --floor-stream) are the programs timed from exec.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image.h"
#include "port_folder.h"
#include "upgrade.h"

extern char** environ;

#include "pace_floor.h"

namespace {

constexpr int kStreamChars = 28 + 57600;  // preamble and ImageText

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double Cpu(clockid_t c = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(c, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == std::string(field) + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

// The emulated device as a child process; its pty is COM1 of a PortFolder.
class Device {
 public:
  explicit Device(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) < 0) std::exit(1);
    std::vector<std::string> argv = {KOLMEX_EMULATOR_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) {
      std::perror("spawn kolmex-emulator");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = fdopen(out[0], "r");
    char line[256] = {};
    if (!fgets(line, sizeof line, out_)) std::exit(1);
    slave_ = line;
    slave_.erase(slave_.find_last_not_of("\r\n") + 1);
    ports_ = std::make_unique<molta::PortFolder>(slave_);
  }
  ~Device() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    fclose(out_);
  }
  std::function<std::string(molta::ComNumber)> Ports() const { return ports_->Paths(); }
  const std::string& Slave() const { return slave_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string slave_;
  std::unique_ptr<molta::PortFolder> ports_;
};

// The window on COM1 = the device, with the times of its status texts.
struct Session {
  explicit Session(const Device& d, bool keepPace = false) {
    molta::FormOptions o;
    o.portPath = d.Ports();
    o.keepPace = keepPace;
    form = std::make_unique<molta::TForm1>(o);
    QObject::connect(form->SB1, &QStatusBar::messageChanged, [this](const QString& t) {
      if (t == "Sending data...") {
        dataAt = Now();
        cpuAtData = Cpu(CLOCK_THREAD_CPUTIME_ID);
        processCpuAtData = Cpu();
      } else if (t == "Upgrade OK") {
        okAt = Now();
        cpuAtOk = Cpu(CLOCK_THREAD_CPUTIME_ID);
        processCpuAtOk = Cpu();
        ++upgrades;
      }
    });
    form->show();
  }
  // Presses "Start!" and runs the loop until "Upgrade OK" (false on
  // timeout). Nothing of the bench's own wakes the loop meanwhile: its CPU
  // time is MOLTA's.
  bool Upgrade(int timeoutMs = 120000) {
    const int before = upgrades;
    QEventLoop wait;
    const auto done =
        QObject::connect(form->SB1, &QStatusBar::messageChanged, &wait, [&](const QString& t) {
          if (t == "Upgrade OK") wait.quit();
        });
    QTimer::singleShot(timeoutMs, &wait, &QEventLoop::quit);
    form->BitBtn1->click();
    if (upgrades == before) wait.exec();
    QObject::disconnect(done);
    return upgrades > before;
  }
  std::unique_ptr<molta::TForm1> form;
  double dataAt = 0, okAt = 0, cpuAtData = 0, cpuAtOk = 0;
  double processCpuAtData = 0, processCpuAtOk = 0;
  int upgrades = 0;
};

// Runs `self mode` and returns the seconds from just before exec to the
// first paint the child reports on its stdout; *peakKb gets the child's peak
// resident memory with its window shown.
double TimeToFirstPaint(const char* self, const char* mode, long* peakKb) {
  int out[2];
  if (pipe(out) < 0) std::exit(1);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const double start = Now();
  if (posix_spawn(&pid, self, &fa, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  double paintedAt = 0;
  if (std::fscanf(in, "%lf %ld", &paintedAt, peakKb) != 2) paintedAt = start - 1;
  fclose(in);
  waitpid(pid, nullptr, 0);
  return paintedAt - start;
}

// Notes the time of the first paint of the window it watches, and quits.
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && at == 0) {
      at = Now();
      QTimer::singleShot(0, qApp, &QApplication::quit);
    }
    return false;
  }
  double at = 0;
};

enum class Startup { Molta, FloorEmpty, FloorText };

int StartupChild(Startup kind) {
  int argc = 1;
  char name[] = "molta";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  app.setApplicationName("MOLTA");
  FirstPaint fp;
  std::unique_ptr<QWidget> w;
  if (kind == Startup::Molta) {
    w = std::make_unique<molta::TForm1>();
  } else {
    w = std::make_unique<QWidget>();
    w->setFixedSize(246, 183);
    // Any text at all brings in fontconfig and a font file.
    if (kind == Startup::FloorText) new QLabel("Ready", w.get());
  }
  w->installEventFilter(&fp);
  w->show();
  app.exec();
  std::printf("%.6f %ld\n", fp.at, StatusKb("VmHWM"));
  return 0;
}

// The floor of the stream: one character at a time to a pty, waiting for
// the output queue to be empty after each, with the same device reading.
void StreamFloor(const Device& d, double* wall, double* cpu) {
  const int fd = open(d.Slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetspeed(&t, B2400);
  tcsetattr(fd, TCSANOW, &t);
  const std::string text = std::string(28, '|') + "M" + std::string(molta::FirmwareImage());
  const double w0 = Now(), c0 = Cpu(CLOCK_THREAD_CPUTIME_ID);
  for (char c : text) {
    while (write(fd, &c, 1) != 1) usleep(100);
    int queued = 1;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
    }
  }
  *wall = (Now() - w0) / kStreamChars;
  *cpu = (Cpu(CLOCK_THREAD_CPUTIME_ID) - c0) / kStreamChars;
  close(fd);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Row(const char* what, const char* molta, const char* floor, const char* ratio,
         const char* target) {
  std::printf("| %-38s | %-16s | %-16s | %-7s | %-22s |\n", what, molta, floor, ratio, target);
}

// A figure beside its floor, both in `unit` to a tenth, and their ratio.
void Beside(const char* what, double molta, double floor, const char* unit, const char* target) {
  char m[64], f[64], r[16];
  std::snprintf(m, sizeof m, "%.1f %s", molta, unit);
  std::snprintf(f, sizeof f, "%.1f %s", floor, unit);
  std::snprintf(r, sizeof r, "%.2f", molta / floor);
  Row(what, m, f, r, target);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--startup") == 0) return StartupChild(Startup::Molta);
  if (argc > 1 && std::strcmp(argv[1], "--floor-window") == 0)
    return StartupChild(Startup::FloorEmpty);
  if (argc > 1 && std::strcmp(argv[1], "--floor-text") == 0)
    return StartupChild(Startup::FloorText);
  int repeat = 50;
  if (argc > 2 && std::strcmp(argv[1], "--repeat") == 0) repeat = std::atoi(argv[2]);
  // --paced: the paced stream's rows alone (four minutes).
  const bool pacedOnly = argc > 1 && std::strcmp(argv[1], "--paced") == 0;
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  char buf[5][64];
  Row("figure", "MOLTA", "floor", "ratio", "target");
  std::printf("|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(18, '-').c_str(),
              std::string(18, '-').c_str(), std::string(9, '-').c_str(),
              std::string(24, '-').c_str());
  std::fflush(stdout);

  // 3a. Start-up, timed from exec; median of 9 each, interleaved.
  std::vector<double> up, upFloor, upText, shownKb, floorKb, textKb;
  for (int i = 0; i < (pacedOnly ? 0 : 9); ++i) {
    long kb = 0;
    up.push_back(TimeToFirstPaint(argv[0], "--startup", &kb));
    shownKb.push_back(static_cast<double>(kb));
    upFloor.push_back(TimeToFirstPaint(argv[0], "--floor-window", &kb));
    floorKb.push_back(static_cast<double>(kb));
    upText.push_back(TimeToFirstPaint(argv[0], "--floor-text", &kb));
    textKb.push_back(static_cast<double>(kb));
  }
  const double su = pacedOnly ? 0 : Median(up), suf = pacedOnly ? 0 : Median(upFloor),
               sut = pacedOnly ? 0 : Median(upText);

  int qargc = 1;
  char qname[] = "molta_bench";
  char* qargv[] = {qname, nullptr};
  QApplication app(qargc, qargv);
  app.setApplicationName("MOLTA");

  if (!pacedOnly) {
    // 1. The stream of one whole upgrade, and its floor.
    double wallChar = 0, cpuChar = 0, floorWall = 0, floorCpu = 0;
    long peakKb = 0;
    {
      Device d({"--speed", "2400", "--boot-ms", "50"});
      Session s(d);
      if (!s.Upgrade()) std::printf("(the upgrade did not end in \"Upgrade OK\")\n");
      // The 2000 ms pause after the last character is the engine's own wait
      // for the last acknowledgements, not stream time.
      wallChar = (s.okAt - s.dataAt - 2.0) / kStreamChars;
      cpuChar = (s.cpuAtOk - s.cpuAtData) / kStreamChars;
      peakKb = StatusKb("VmHWM");
    }
    {
      Device d({"--speed", "2400"});
      StreamFloor(d, &floorWall, &floorCpu);
    }
    Beside("stream: wall time per character", wallChar * 1e6, floorWall * 1e6, "us", "line-bound");
    Beside("stream: UI-thread CPU per character", cpuChar * 1e6, floorCpu * 1e6, "us", "<= 10 us");
    std::fflush(stdout);

    // 2. CPU while waking a silent device for 30 s (ticks and hunts).
    {
      Device d({"--silent"});
      Session s(d);
      s.form->BitBtn1->click();
      const double c0 = Cpu(), w0 = Now();
      QEventLoop wait;
      QTimer::singleShot(30000, &wait, &QEventLoop::quit);
      wait.exec();
      const double pct = 100.0 * (Cpu() - c0) / (Now() - w0);
      std::snprintf(buf[0], 64, "%.3f %%", pct);
      Row("waking 30 s: process CPU of one core", buf[0], "-", "-", "< 0.5 %");
      s.form->close();
    }

    // 3. Start-up and memory.
    Beside("exec to first paint (median of 9)", su * 1e3, suf * 1e3, "ms", "<= 1.2x floor");
    Beside("  the same, floor with one label", su * 1e3, sut * 1e3, "ms", "<= 1.2x floor");
    const double peakMib = peakKb / 1024.0, floorMib = Median(floorKb) / 1024.0;
    Beside("peak resident memory, whole upgrade", peakMib, floorMib, "MiB", "<= 1.2x floor");
    Beside("peak resident memory, window shown", Median(shownKb) / 1024.0, floorMib, "MiB",
           "<= 1.2x floor");
    Beside("  whole upgrade, floor with one label", peakMib, Median(textKb) / 1024.0, "MiB",
           "<= 1.2x floor");
    std::fflush(stdout);

    // 4. Repeated upgrades in one run of the window.
    {
      Device d({"--speed", "2400", "--boot-ms", "50"});
      Session s(d);
      long rss1 = 0;
      int fds1 = 0;
      int done = 0;
      for (int i = 1; i <= repeat; ++i) {
        if (!s.Upgrade()) break;
        ++done;
        if (i == 1) {
          rss1 = StatusKb("VmRSS");
          fds1 = OpenFds();
        }
      }
      std::snprintf(buf[0], 64, "%.1f -> %.1f MiB", rss1 / 1024.0, StatusKb("VmRSS") / 1024.0);
      std::snprintf(buf[1], 64, "%d -> %d", fds1, OpenFds());
      std::snprintf(buf[2], 64, "%d", done);
      Row("repeat: RSS after 1st -> last upgrade", buf[0], "-", "-", "no growth");
      Row("repeat: open descriptors 1st -> last", buf[1], "-", "-", "no growth");
      Row("repeat: upgrades ended in Upgrade OK", buf[2], "-", "-", std::to_string(repeat).c_str());
    }
    std::fflush(stdout);
  }

  // 5. Through a pty with the line's pace kept (as the program keeps it on
  // every port), against a device that reads no faster than a real 2400
  // bit/s line: the stream should take the line's own time, the line never
  // waiting for MOLTA, and cost less than a program that wakes once a
  // character to write it. Floors: the characters' wire time, and
  // pace_floor's CPU at the same pace, run beside the stream.
  {
    Device d({"--speed", "2400", "--boot-ms", "50", "--pace"});
    Session s(d, true);
    PaceFloor floor(2400, kStreamChars);
    const bool ok = s.Upgrade(600000);
    const double floorCpu = floor.CpuPerChar();
    const double wall = s.okAt - s.dataAt - 2.0;
    const double line = kStreamChars * 10.0 / 2400;
    const double cpu = (s.processCpuAtOk - s.processCpuAtData) / kStreamChars;
    std::snprintf(buf[0], 64, ok ? "%.2f s" : "failed", wall);
    std::snprintf(buf[1], 64, "%.2f s", line);
    std::snprintf(buf[2], 64, "%.4f", line / wall);
    Row("paced stream on a pty: wall time", buf[0], buf[1], buf[2], "utilisation >= 0.998");
    Beside("paced stream: CPU per character", cpu * 1e6, floorCpu * 1e6, "us", "<= 0.5x floor");
  }
  return 0;
}
