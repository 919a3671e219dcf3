// soak: a station's week in minutes. One `molta-batch --watch --json`
// process on a machine of its own (a fake /dev and sysfs, each adapter a
// pty with the emulated KOLMEX behind it) through many plug cycles of
// several adapters at once, each pulled at another point of its upgrade:
//
//   whole     a whole upgrade, then pulled
//   stream    pulled mid-stream
//   handshake pulled while MOLTA waits for the loader's answer
//   pause     pulled in the pause after the last character
//   babble    pulled while the device babbles at MOLTA
//   renamed   pulled mid-stream and back at once in the same socket under
//             another name (the kernel's name for it still held), then a
//             whole upgrade
//
// No pace is kept (the loader's fastest: a pty reads as fast as MOLTA
// writes). The process is measured from outside, from /proc, after every
// round of cycles, with every adapter out and every upgrade ended: open
// descriptors, threads, inotify watches, ports held, resident memory. At the
// end: those counts as after the first round, memory flat over the last
// half, every appearance reported once, every upgrade that ended counted
// once (events and tally), the COM numbers' file one line per adapter, no
// port left locked. Prints a before-and-after table; exit status 1 on any
// fault or any growth of a count (memory is printed, not judged: the
// allocator's noise depends on the machine).
//
// --station: the station service instead (molta-station's run), its rules
// naming the soak's adapters, its record and its page on. Beside them a
// scanner that is not the station's comes and goes each round under
// another name: never opened (an inotify watch on its node), said once
// each time. A reload (SIGHUP) every tenth round; the page's event stream
// held open and read the whole time, its data fetched every round. At the
// end, the record: one row per upgrade ended, none left running, as many
// of each result as the tally.
//
//   soak [--cycles N] [--sockets S] [--arenas N] [--station]
//
// --arenas: the batch's malloc keeps at most N arenas (mallopt), a control:
// glibc gives a thread that finds every arena busy an arena of its own, up
// to eight per processor, each a step of resident memory that stays; with
// one arena what is left is what the program itself keeps.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comports.h"
#include "fake_root.h"
#include "kolmex_emulator.h"
#include "proc_look.h"
#include "record.h"
#include "run.h"
#include "station.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Cycle { Whole, Stream, Handshake, Pause, Babble, Renamed };
constexpr int kCycles = 6;
const char* const kCycleNames[kCycles] = {"whole", "stream", "handshake",
                                          "pause", "babble", "renamed"};

// What /proc shows of a process.
struct Sample {
  int fds = 0;
  int threads = 0;
  int watches = 0;  // inotify watches, over all its inotify descriptors
  int ports = 0;    // descriptors on a terminal (a port held)
  long rssKb = 0;
  long anonKb = 0;                     // RssAnon: the heap and the threads' stacks
  std::multiset<std::string> targets;  // what each descriptor is open on
};

Sample Measure(pid_t pid) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  s.threads = molta::test::ProcEntries(proc + "/task");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    s.targets.insert(target);
    if (target.starts_with("/dev/pts/") || target.starts_with("/dev/tty")) ++s.ports;
    if (target == "anon_inode:inotify") {
      std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
      for (std::string line; std::getline(info, line);)
        s.watches += line.starts_with("inotify wd:");
    }
  }
  s.rssKb = molta::test::ProcStatusKb(proc, "VmRSS:");
  s.anonKb = molta::test::ProcStatusKb(proc, "RssAnon:");
  return s;
}

// The counts once they hold still for 300 ms (a port thread ends just after
// its last event): sampled every 20 ms, 10 s at most.
Sample Settled(pid_t pid) {
  Sample last = Measure(pid);
  auto still = Clock::now();
  const auto end = still + 10s;
  while (Clock::now() - still < 300ms && Clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const Sample now = Measure(pid);
    if (now.fds != last.fds || now.threads != last.threads || now.watches != last.watches ||
        now.ports != last.ports)
      still = Clock::now();
    last = now;
  }
  return last;
}

// Whether another program can take the port now: no lock, no exclusive mode.
bool PortFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// One appearance of an adapter: a node under one name, a device behind it.
struct Appearance {
  std::string name;  // "ttyUSB3"
  std::unique_ptr<kolmex::Emulator> device;
  int appeared = 0, done = 0;
  std::string result;
  bool pulled = false;
  std::optional<Clock::time_point> pullAt;
  std::vector<std::string> events;  // its batch events as printed, for a fault's report
};

struct Socket {
  int index = 0;
  std::string usb;     // "usb-0:3:1.0"
  std::string serial;  // its adapter's USB serial number
  Cycle cycle = Cycle::Whole;
  std::vector<Appearance> seen;  // this round's
};

// The station's neighbour: an adapter its rules do not name (a scanner),
// whose node is watched for any open.
struct Foreign {
  std::string name;  // "ttyACM0", "ttyACM1" in turn
  std::unique_ptr<kolmex::Emulator> device;
  int watch = -1;
  int said = 0;    // "not the station's, left alone"
  int opened = 0;  // opens of its node
};
constexpr const char* kForeignSocket = "usb-0:9:1.0";

class Soak {
 public:
  Soak(molta::test::FakeRoot& root, int sockets, int wake, bool station)
      : root_(root), wake_(wake), scanner_(station) {
    if (station) {
      opens_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (opens_ < 0)
        std::printf("the scanner's opens are not watched: no inotify instance (%s)\n",
                    std::strerror(errno));
    }
    for (int i = 0; i < sockets; ++i) {
      Socket s;
      s.index = i;
      s.usb = "usb-0:" + std::to_string(i + 1) + ":1.0";
      s.serial = "SOAK" + std::to_string(i);
      sockets_.push_back(std::move(s));
    }
  }

  // The scanner first: the look that finds the round's first adapter finds
  // it too, so it is said before the round can end.
  void StartRound(int round) {
    if (scanner_) {
      foreign_.name = "ttyACM" + std::to_string(round % 2);
      foreign_.device = std::make_unique<kolmex::Emulator>(kolmex::Options{});
      foreign_.said = foreign_.opened = 0;
      if (opens_ >= 0)
        foreign_.watch = ::inotify_add_watch(opens_, foreign_.device->SlavePath().c_str(), IN_OPEN);
      root_.Adapter(foreign_.name, foreign_.device->SlavePath(), kForeignSocket, "Barcode Scanner",
                    "SCAN0");
    }
    for (Socket& s : sockets_) {
      s.seen.clear();
      s.cycle = static_cast<Cycle>((round + s.index) % kCycles);
      Plug(s, "ttyUSB" + std::to_string(s.index));
    }
  }

  bool RoundOver() const {
    for (const Socket& s : sockets_)
      for (const Appearance& a : s.seen)
        if (!a.pulled || a.done == 0) return false;
    return true;
  }

  // The round's tally: every appearance reported once and ended once.
  void EndRound() {
    for (Socket& s : sockets_) {
      for (Appearance& a : s.seen) {
        if (a.appeared != 1 || a.done != 1) {
          ++faults;
          std::printf("fault: %s (%s cycle): appeared %d times, ended %d times\n", a.name.c_str(),
                      kCycleNames[static_cast<int>(s.cycle)], a.appeared, a.done);
          // Its last events (a babble's are many).
          const size_t from = a.events.size() > 12 ? a.events.size() - 12 : 0;
          for (size_t i = from; i < a.events.size(); ++i)
            std::printf("  %s\n", a.events[i].c_str());
        }
        ++appearances;
        ++byCycle[static_cast<int>(s.cycle)];
      }
      s.seen.clear();  // the devices go
    }
    if (scanner_) {
      CountOpens();
      if (foreign_.said != 1 || foreign_.opened != 0) {
        ++faults;
        std::printf("fault: the scanner at %s: said %d times, opened %d times\n",
                    foreign_.name.c_str(), foreign_.said, foreign_.opened);
      }
      if (opens_ >= 0) ::inotify_rm_watch(opens_, foreign_.watch);
      CountOpens();  // IN_IGNORED
      root_.Unplug(foreign_.name, kForeignSocket);
      foreign_.device.reset();
      ++foreignAppearances;
      foreignOpens += foreign_.opened;
    }
  }

  void OnLine(const std::string& line) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string event = o["event"].toString().toStdString();
    if (event == "tally") {
      tally = o;
      return;
    }
    if (event == "watching" && o["message"].toString().contains("not the station's")) {
      const std::string said = o["message"].toString().toStdString();
      if (scanner_ && foreign_.device && said.starts_with("/dev/" + foreign_.name + " ")) {
        ++foreign_.said;
      } else {
        ++faults;
        std::printf("fault: %s\n", said.c_str());
      }
      return;
    }
    const std::string port = o["port"].toString().toStdString();
    if (event == "done") ++dones;
    if (port.empty()) return;
    auto [s, a] = Find(port);
    if (!a) {
      if (event == "appeared" || event == "done") {
        ++faults;
        std::printf("fault: %s for %s, which is not plugged in\n", event.c_str(), port.c_str());
      }
      return;
    }
    a->events.push_back(line);
    if (event == "appeared") {
      ++a->appeared;
      // The numbers as the window and --list see them, with this one in.
      molta::LookUpComPorts(root_.Root());
      if (s->cycle == Cycle::Babble) {
        a->device->Babble(3s);
        a->pullAt = Clock::now() + 500ms;
      }
    } else if (event == "status") {
      if (s->cycle == Cycle::Handshake && o["status"].toString() == "Waiting for response...")
        Pull(*s, *a);
    } else if (event == "progress") {
      if (s->cycle == Cycle::Stream) Pull(*s, *a);
      if (s->cycle == Cycle::Renamed && s->seen.size() == 1) {
        Pull(*s, *a);
        Plug(*s, "ttyUSB" + std::to_string(100 + s->index));
      }
    } else if (event == "done") {
      ++a->done;
      a->result = o["result"].toString().toStdString();
      if (a->result == "ok") {
        ++upgraded;
        if (!PortFree(a->device->SlavePath())) {
          ++faults;
          std::printf("fault: %s still locked after its upgrade\n", port.c_str());
        }
      }
      if (!a->pulled) Pull(*s, *a);
    }
  }

  // The devices' news (an image stored) and the pulls that are due.
  void Tick() {
    const auto now = Clock::now();
    for (Socket& s : sockets_)
      for (Appearance& a : s.seen) {
        if (a.pulled) continue;
        if (s.cycle == Cycle::Pause && a.device->CompletedImages() > 0) Pull(s, a);
        if (a.pullAt && now >= *a.pullAt) Pull(s, a);
      }
  }

  std::optional<Clock::time_point> NextPull() const {
    std::optional<Clock::time_point> next;
    for (const Socket& s : sockets_)
      for (const Appearance& a : s.seen)
        if (!a.pulled && a.pullAt && (!next || *a.pullAt < *next)) next = a.pullAt;
    return next;
  }

  int sockets() const { return static_cast<int>(sockets_.size()); }

  int faults = 0;
  long appearances = 0, dones = 0, upgraded = 0, foreignAppearances = 0, foreignOpens = 0;
  long byCycle[kCycles] = {};
  QJsonObject tally;

 private:
  void Plug(Socket& s, const std::string& name) {
    kolmex::Options o;
    o.appSpeed = 2400;
    o.bootDelayMs = 50;
    const int wake = wake_;
    // The device's news wakes the loop (the pause's pull).
    o.onImage = [wake](int, const kolmex::Image&) {
      const std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    };
    Appearance a;
    a.name = name;
    a.device = std::make_unique<kolmex::Emulator>(o);
    root_.Adapter(name, a.device->SlavePath(), s.usb, "FT232R USB UART", s.serial);
    s.seen.push_back(std::move(a));
  }
  void Pull(Socket& s, Appearance& a) {
    if (a.pulled) return;
    a.pulled = true;
    a.device->HangUp();
    root_.Unplug(a.name, s.usb);
  }
  void CountOpens() {
    if (opens_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(opens_, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->wd == foreign_.watch && (e->mask & IN_OPEN)) ++foreign_.opened;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
  }
  std::pair<Socket*, Appearance*> Find(const std::string& port) {
    for (Socket& s : sockets_)
      for (Appearance& a : s.seen)
        if ("/dev/" + a.name == port) return {&s, &a};
    return {nullptr, nullptr};
  }

  molta::test::FakeRoot& root_;
  const int wake_;
  std::vector<Socket> sockets_;
  const bool scanner_;  // the station's soak: a neighbour beside its adapters
  int opens_ = -1;      // the scanner's opens
  Foreign foreign_;
};

// The batch: molta-batch --watch --json on the fake machine, its events
// into `out`. Runs in the child until a stop signal.
[[noreturn]] void RunBatch(const std::string& root, int out, int arenas) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (arenas > 0) ::mallopt(M_ARENA_MAX, arenas);
  int argc = 1;
  char name[] = "molta-batch";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  app.setApplicationName("MOLTA");
  molta::batch::Options o;
  o.watch = true;
  o.json = true;
  o.live = 0;
  o.keepPace = false;  // the loader's fastest: a pty reads as fast as it is written
  o.root = root;
  o.out = ::fdopen(out, "w");
  std::fflush(stdout);
  _exit(molta::batch::Run(o));
}

// The station: molta-station's run on the fake machine, its rules naming
// the soak's adapters, its record and its page on a free port of the
// loopback (told through `portOut`), its events into `out`, its own lines
// into station.log beside its database.
[[noreturn]] void RunStation(const std::string& root, int out, int portOut, int arenas) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (arenas > 0) ::mallopt(M_ARENA_MAX, arenas);
  // The reload's signal is read by the station's loop: blocked in every
  // thread, as molta-station's main() blocks it.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
  int argc = 1;
  char name[] = "molta-station";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  app.setApplicationName("MOLTA");
  molta::station::StationOptions o;
  o.config = root + "/etc/molta/station.conf";
  o.database = root + "/var/lib/molta/station.db";
  o.root = root;
  o.journal = false;
  o.err = std::fopen((root + "/var/lib/molta/station.log").c_str(), "w");
  if (!o.err) _exit(1);
  o.onPage = [portOut](int port) { (void)!::write(portOut, &port, sizeof port); };
  o.tune = [out](molta::batch::Options& b) {
    b.json = true;
    b.keepPace = false;
    b.out = ::fdopen(out, "w");
  };
  std::fflush(stdout);
  _exit(molta::station::RunStation(o));
}

// The page at 127.0.0.1:`port`: a connection with `request` sent, or -1.
int PageRequest(int port, const std::string& path, bool stream) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
      (stream ? "Accept: text/event-stream\r\n" : "Connection: close\r\n") + "\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// GET /data: the whole answer (the server closes), 5 s at most.
std::string PageData(int port) {
  const int fd = PageRequest(port, "/data", false);
  if (fd < 0) return {};
  std::string answer;
  const auto end = Clock::now() + 5s;
  for (char buf[16384];;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string Kb(long kb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(kb) / 1024);
  return buf;
}

void Row(const char* what, const std::string& first, const std::string& last,
         const std::string& change) {
  std::printf("| %-34s | %-12s | %-12s | %-14s |\n", what, first.c_str(), last.c_str(),
              change.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 2000, socketCount = 8, arenas = 0;
  bool station = false;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (std::strcmp(argv[i], "--station") == 0) station = true;
    if (value && std::strcmp(argv[i], "--cycles") == 0) cycles = std::atoi(argv[++i]);
    if (value && std::strcmp(argv[i], "--sockets") == 0) socketCount = std::atoi(argv[++i]);
    if (value && std::strcmp(argv[i], "--arenas") == 0) arenas = std::atoi(argv[++i]);
  }
  // The machine has COM1..COM8; the station's scanner takes one.
  socketCount = std::clamp(socketCount, 1, station ? 7 : 8);
  const int rounds = std::max(2, (cycles + socketCount - 1) / socketCount);
  ::signal(SIGPIPE, SIG_IGN);
  // Each adapter stands on a pseudo-terminal: a machine that gives none
  // cannot run the soak (77: skipped, as ctest is told).
  if (const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); pty < 0) {
    std::printf("soak skipped: no pseudo-terminal to stand for an adapter (%s)\n",
                std::strerror(errno));
    return 77;
  } else {
    ::close(pty);
  }

  molta::test::FakeRoot root;
  const std::string database = root.Root() + "/var/lib/molta/station.db";
  if (station) {
    std::filesystem::create_directories(root.Root() + "/etc/molta");
    std::ofstream(root.Root() + "/etc/molta/station.conf") << "serial = SOAK*\n"
                                                           << "page = 127.0.0.1:0\n";
  }
  int pipeFds[2], portFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0 || ::pipe2(portFds, O_CLOEXEC) != 0) return 1;
  // Before any thread of this process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    ::close(portFds[0]);
    if (station) RunStation(root.Root(), pipeFds[1], portFds[1], arenas);
    RunBatch(root.Root(), pipeFds[1], arenas);
  }
  ::close(pipeFds[1]);
  ::close(portFds[1]);
  const int from = pipeFds[0];
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::printf("soak: one %s (pid %d), %d sockets, %d rounds of %d cycles\n",
              station ? "molta-station with its record and page" : "molta-batch --watch", child,
              socketCount, rounds, socketCount);
  std::fflush(stdout);
  Soak soak(root, socketCount, wake, station);

  // The station's page: its port, then its event stream held open.
  int pagePort = 0, stream = -1;
  long pageUpdates = 0, pageFetches = 0;
  std::string streamText;
  if (station) {
    pollfd p{portFds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1 ||
        ::read(portFds[0], &pagePort, sizeof pagePort) != sizeof pagePort) {
      std::printf("fault: the station's page did not listen within 30 s\n");
      return 1;
    }
    stream = PageRequest(pagePort, "/events", true);
    if (stream < 0) {
      std::printf("fault: the page's event stream: %s\n", std::strerror(errno));
      return 1;
    }
  }
  ::close(portFds[0]);

  std::string pending;
  bool eof = false, streamEnded = false;
  auto readEvents = [&](int timeoutMs) {
    pollfd fds[3] = {{from, POLLIN, 0}, {wake, POLLIN, 0}, {stream, POLLIN, 0}};
    if (::poll(fds, stream >= 0 ? 3 : 2, timeoutMs) <= 0) return;
    if (fds[1].revents) {
      std::uint64_t n;
      (void)!::read(wake, &n, sizeof n);
    }
    if (stream >= 0 && fds[2].revents) {
      char buf[65536];
      const ssize_t n = ::read(stream, buf, sizeof buf);
      if (n <= 0) {
        streamEnded = true;
        ::close(stream);
        stream = -1;
      } else {
        // Each update is one "data:" line; keep the tail a line may span.
        streamText.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = streamText.find("\ndata:")) != std::string::npos;) {
          ++pageUpdates;
          streamText.erase(0, at + 6);
        }
        if (streamText.size() > 8) streamText.erase(0, streamText.size() - 8);
      }
    }
    if (fds[0].revents) {
      char buf[65536];
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        eof = true;
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        soak.OnLine(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  };

  Sample first, half, last;
  std::vector<long> rss;
  const auto start = Clock::now();
  auto said = start;
  bool stuck = false;
  for (int round = 0; round < rounds && !stuck && !eof; ++round) {
    if (station && round % 10 == 5) ::kill(child, SIGHUP);  // systemctl reload
    soak.StartRound(round);
    const auto end = Clock::now() + 120s;
    while (!soak.RoundOver() && !eof) {
      if (Clock::now() > end) {
        std::printf("fault: round %d not over in 120 s\n", round + 1);
        stuck = true;
        break;
      }
      int timeout = 100;
      if (const auto next = soak.NextPull())
        timeout = static_cast<int>(std::clamp<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count(), 0,
            100));
      readEvents(timeout);
      soak.Tick();
    }
    soak.EndRound();
    if (station) {
      ++pageFetches;
      if (const std::string data = PageData(pagePort); !data.starts_with("HTTP/1.1 200")) {
        ++soak.faults;
        std::printf("fault: the page's data in round %d: %s\n", round + 1,
                    data.empty() ? "no answer within 5 s" : data.substr(0, 60).c_str());
      }
    }
    const Sample s = Settled(child);
    rss.push_back(s.rssKb);
    if (round == 0) first = s;
    if (round == rounds / 2) half = s;
    last = s;
    // Where it is, every 30 s.
    if (Clock::now() - said >= 30s || round + 1 == rounds) {
      said = Clock::now();
      std::printf("  round %d of %d: %ld appearances, %d descriptors, %d threads, RSS %s\n",
                  round + 1, rounds, soak.appearances, s.fds, s.threads, Kb(s.rssKb).c_str());
      std::fflush(stdout);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // A count above the first round's may be a connection or a thread still
  // closing on a busy machine (the page's server closes a finished
  // connection from its own thread): looked at again for up to 10 s, and
  // only one that stays is growth.
  auto above = [&](const Sample& s) {
    return s.fds != first.fds || s.threads != first.threads || s.watches != first.watches;
  };
  if (above(last) && !eof) {
    const auto lookedAt = Clock::now();
    Sample again = last;
    while (above(again) && Clock::now() - lookedAt < 10s) {
      std::this_thread::sleep_for(100ms);
      again = Measure(child);
    }
    if (!above(again)) {
      std::printf("the counts came back to the first round's %.1f s after the last round\n",
                  std::chrono::duration<double>(Clock::now() - lookedAt).count());
      last = again;
    }
  }

  // Ctrl-C: the tally.
  const bool streamEndedEarly = streamEnded;
  ::kill(child, SIGINT);
  const auto end = Clock::now() + 30s;
  while (!eof && Clock::now() < end) readEvents(100);
  int status = 0;
  ::waitpid(child, &status, 0);

  int faults = soak.faults + (stuck ? 1 : 0);
  auto fault = [&](bool bad, const std::string& what) {
    if (!bad) return;
    ++faults;
    std::printf("fault: %s\n", what.c_str());
  };
  long tallied = 0;
  for (const char* r : {"ok", "failed", "timeout", "unplugged", "stopped"})
    tallied += soak.tally[r].toInt();
  fault(soak.tally.isEmpty(), "no tally at the end");
  fault(tallied != soak.dones, "the tally counts " + std::to_string(tallied) +
                                   " upgrades, the events " + std::to_string(soak.dones));
  fault(soak.dones != soak.appearances, std::to_string(soak.appearances) + " appearances, " +
                                            std::to_string(soak.dones) + " upgrades ended");
  fault(soak.tally["ok"].toInt() != soak.upgraded,
        "the tally's upgraded is not the events' " + std::to_string(soak.upgraded));
  // The COM numbers' file: one line per adapter (the scanner's too, once
  // the window's look-up has seen it).
  std::ifstream memory(root.MemoryFile());
  int lines = 0;
  std::map<std::string, int> serials;
  for (std::string line; std::getline(memory, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++lines;
    for (int i = 0; i <= socketCount; ++i) {
      const std::string serial = i < socketCount ? "SOAK" + std::to_string(i) : "SCAN0";
      if (line.find(serial) != std::string::npos) ++serials[serial];
    }
  }
  const int numbered = static_cast<int>(serials.size());
  fault(
      lines != numbered || numbered < socketCount ||
          std::any_of(serials.begin(), serials.end(), [](const auto& s) { return s.second != 1; }),
      "the COM numbers' file has " + std::to_string(lines) + " lines for " +
          std::to_string(numbered) + " adapters");
  // The station's record: a row per upgrade ended, none left running, each
  // result as often as the tally has it; its page's stream live to the end.
  long rows = 0;
  if (station) {
    fault(!WIFEXITED(status) || WEXITSTATUS(status) != 0, "the station did not end with status 0");
    fault(streamEndedEarly, "the page's event stream ended while the station ran");
    fault(pageUpdates == 0, "the page's event stream brought no update");
    std::string why;
    const auto record =
        molta::station::Record::Open(database, molta::station::Record::Mode::ReadOnly, &why);
    fault(!record, "the record: " + why);
    if (record) {
      std::map<std::string, long> byResult;
      for (const molta::station::Upgrade& u : record->List()) {
        ++rows;
        ++byResult[u.result];
      }
      fault(rows != soak.dones, "the record has " + std::to_string(rows) + " rows for " +
                                    std::to_string(soak.dones) + " upgrades ended");
      const long running = byResult["running"];
      fault(running > 0, std::to_string(running) + " rows still running");
      for (const char* r : {"ok", "failed", "timeout", "unplugged", "stopped"})
        fault(byResult[r] != soak.tally[r].toInt(),
              std::string("the record has ") + std::to_string(byResult[r]) + " rows '" + r +
                  "', the tally " + std::to_string(soak.tally[r].toInt()));
      fault(record->IntegrityCheck() != "ok", "the record's integrity check");
    }
    if (faults) {
      std::printf("\nthe station's last lines:\n");
      std::ifstream log(root.Root() + "/var/lib/molta/station.log");
      std::vector<std::string> tail;
      for (std::string line; std::getline(log, line);) {
        tail.push_back(line);
        if (tail.size() > 15) tail.erase(tail.begin());
      }
      for (const std::string& line : tail) std::printf("  %s\n", line.c_str());
    }
  }
  if (last.fds != first.fds) {
    std::printf("descriptors after the first round and not after the last, then the reverse:\n");
    using Pair = std::pair<const Sample*, const Sample*>;
    for (const auto& [from, to] : {Pair{&first, &last}, Pair{&last, &first}}) {
      std::vector<std::string> only;
      std::set_difference(from->targets.begin(), from->targets.end(), to->targets.begin(),
                          to->targets.end(), std::back_inserter(only));
      for (const std::string& t : only) std::printf("  %s\n", t.c_str());
      std::printf("  --\n");
    }
  }
  fault(last.fds != first.fds, "descriptors grew");
  fault(last.threads != first.threads, "threads grew");
  fault(last.watches != first.watches, "inotify watches grew");
  fault(last.ports != 0, "a port is still held");

  std::printf("\n%ld appearances (", soak.appearances);
  for (int c = 0; c < kCycles; ++c)
    std::printf("%s%s %ld", c ? ", " : "", kCycleNames[c], soak.byCycle[c]);
  std::printf(") in %.0f s; %ld upgrades ended, %ld in Upgrade OK; tally %ld\n", seconds,
              soak.dones, soak.upgraded, tallied);
  if (station)
    std::printf(
        "the station: %ld rows in its record; the scanner came %ld times, opened %ld times; "
        "%ld page updates streamed, %ld fetches of its data; %d reloads\n",
        rows, soak.foreignAppearances, soak.foreignOpens, pageUpdates, pageFetches,
        (rounds + 4) / 10);
  std::printf("\n");
  Row("after", "first round", "last round", "change");
  std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(14, '-').c_str(),
              std::string(14, '-').c_str(), std::string(16, '-').c_str());
  auto count = [](int a, int b) { return std::to_string(b - a); };
  Row("open descriptors", std::to_string(first.fds), std::to_string(last.fds),
      count(first.fds, last.fds));
  Row("threads", std::to_string(first.threads), std::to_string(last.threads),
      count(first.threads, last.threads));
  Row("inotify watches", std::to_string(first.watches), std::to_string(last.watches),
      count(first.watches, last.watches));
  Row("ports held", std::to_string(first.ports), std::to_string(last.ports),
      count(first.ports, last.ports));
  Row("resident memory (VmRSS)", Kb(first.rssKb), Kb(last.rssKb),
      std::to_string(last.rssKb - first.rssKb) + " kB");
  Row("  its anonymous part (RssAnon)", Kb(first.anonKb), Kb(last.anonKb),
      std::to_string(last.anonKb - first.anonKb) + " kB");
  Row("  growth over the last half", Kb(half.rssKb), Kb(last.rssKb),
      std::to_string(last.rssKb - half.rssKb) + " kB");
  const auto [lo, hi] =
      std::minmax_element(rss.begin() + static_cast<long>(rss.size() / 2), rss.end());
  Row("  last half's RSS, lowest to highest", Kb(*lo), Kb(*hi), std::to_string(*hi - *lo) + " kB");
  Row("COM numbers' file, lines", "-", std::to_string(lines),
      std::to_string(numbered) + " adapters");
  std::printf("\nRSS after each tenth of the rounds:");
  for (int i = 1; i <= 10; ++i)
    std::printf(" %.1f",
                static_cast<double>(rss[std::min(rss.size() - 1, rss.size() * i / 10)]) / 1024);
  std::printf(" MiB%s\n", arenas > 0
                              ? (" (" + std::to_string(arenas) + " malloc arenas at most)").c_str()
                              : "");
  std::printf("\nexit status of %s: %d; %s\n", station ? "molta-station" : "molta-batch",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, faults ? "FAULTS" : "no fault");
  return faults ? 1 : 0;
}
