// kolmex-emulator: plays the KOLMEX on a pseudo-terminal until SIGINT or
// SIGTERM. The first line of stdout is the slave's path, for MOLTA to open;
// after each complete image a line "image N: L letters, crc32 0x........".
// With --come-back-after, a device that hung up is followed by a new one on
// a new pseudo-terminal behind the same --link, and its slave's path is
// printed as a line of its own when it is up. With --tty it plays on a
// serial port that exists (a USB gadget's) instead of a pseudo-terminal; with
// --report-streams it tells how the line carried each upload attempt.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "kolmex_emulator.h"

namespace {

constexpr const char* kUsage =
    "usage: kolmex-emulator [options]\n"
    "Plays the KOLMEX on a pseudo-terminal. Prints the slave's path first,\n"
    "then a line for every complete image (and the new slave's path whenever\n"
    "a device comes back); stops on SIGINT or SIGTERM.\n"
    "\n"
    "  --speed N         application speed: 1200, 2400, 4800 or 9600 (default 9600)\n"
    "  --boot-ms N       reboot time after the reset command (default 200)\n"
    "  --silent          never leave application mode\n"
    "  --echo            echo every character received in application mode\n"
    "  --corrupt N       first attempt: take letter N after the \"M\" as corrupt\n"
    "  --drop-ack K      first attempt: send no \"#\" for record K\n"
    "  --extra-ack K     first attempt: answer record K with \"##\"\n"
    "  --mute-after K    first attempt: stop answering after K records\n"
    "  --hangup-after K  first attempt: close the line after K letters after the \"M\"\n"
    "  --babble-ms N     from the first handshake, send random bytes for N ms\n"
    "  --stall-after K   first attempt: read nothing for a while after K letters after the \"M\"\n"
    "  --stall-ms N      how long that stall lasts (default 1500)\n"
    "  --noise-after K   first attempt: send one 0x00 byte after K letters after the \"M\"\n"
    "  --pace            read no faster than a real line at the speed set on the slave\n"
    "                    (10 bits a character: 240 a second at 2400 bit/s); answers stay at once\n"
    "  --pace-bps N      read no faster than a real line at N bit/s, whatever the slave's speed\n"
    "  --link PATH       also make PATH a symbolic link to the slave; it is removed when\n"
    "                    the device hangs up, so PATH does not open while the line is down\n"
    "  --come-back-after S\n"
    "                    after a hang-up wait S seconds (e.g. 3 or 0.5), then play a new device\n"
    "                    on a new pseudo-terminal: same speed, boot time, echo and pace, no\n"
    "                    faults; PATH is pointed at it and its path printed (needs --link)\n"
    "  --tty PATH        play on PATH, a serial port that exists (a USB gadget's /dev/ttyGS0),\n"
    "                    instead of a new pseudo-terminal (needs --hear-bps); after a hang-up\n"
    "                    (the gadget unbound from its controller) PATH is opened again and\n"
    "                    the device plays on as it was\n"
    "  --hear-bps N      hear every character as sent at N bit/s, whatever the slave's speed\n"
    "                    (a gadget's port cannot see the speed set at the far end)\n"
    "  --read-ahead N    paced: read up to N characters (16: a FIFO's worth) ahead of the\n"
    "                    line's clock at once, waking once per several characters; each\n"
    "                    still counts at the line's clock\n"
    "  --report-streams  a line for each upload attempt as the line carried it:\n"
    "                    \"stream N: C characters at B bit/s, first T0 last T1, idle I s\n"
    "                    (longest L s before character K), complete|cut\" (times: the\n"
    "                    characters' stop bits, CLOCK_MONOTONIC seconds; B 0 when unpaced);\n"
    "                    and \"received N characters\" when it stops\n"
    "  --verbose         tell on stderr what the device does\n"
    "  --help            show this and exit\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "kolmex-emulator: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

long Number(std::string_view option, const char* text, long min) {
  if (text == nullptr) Usage(std::string(option) + " needs a number");
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > 1'000'000'000L)
    Usage(std::string(option) + ": bad number \"" + text + "\"");
  return v;
}

double Seconds(std::string_view option, const char* text) {
  if (text == nullptr) Usage(std::string(option) + " needs a number of seconds");
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400)
    Usage(std::string(option) + ": bad number of seconds \"" + text + "\"");
  return v;
}

// Points `link` at `target`, replacing what it pointed at in one step, so a
// port opening it sees either the old slave or the new one, never nothing.
bool PointLink(const std::string& link, const std::string& target) {
  const std::string temp = link + ".new-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "kolmex-emulator: cannot link %s: %s\n", link.c_str(),
                 std::strerror(errno));
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Removes `link` if it still points at `target` (never someone else's).
void RemoveLink(const std::string& link, const std::string& target) {
  if (link.empty()) return;
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n >= 0 && std::string_view(buf, static_cast<std::size_t>(n)) == target)
    ::unlink(link.c_str());
}

// The device that comes back after a hang-up: the same line and firmware,
// none of the faults.
kolmex::Options WithoutFaults(kolmex::Options o) {
  const kolmex::Options plain;
  o.silent = plain.silent;
  o.corruptLetter = plain.corruptLetter;
  o.dropAck = plain.dropAck;
  o.extraAck = plain.extraAck;
  o.muteAfter = plain.muteAfter;
  o.hangupAfter = plain.hangupAfter;
  o.babbleMs = plain.babbleMs;
  o.stallAfter = plain.stallAfter;
  o.noiseAfter = plain.noiseAfter;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  kolmex::Options o;
  std::string link;
  double comeBackAfter = -1;  // seconds; < 0: a device that hung up stays gone
  bool verbose = false;
  bool reportStreams = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    auto num = [&](long min) {
      ++i;
      return Number(a, next, min);
    };
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--speed") {
      o.appSpeed = static_cast<int>(num(1));
      if (o.appSpeed != 1200 && o.appSpeed != 2400 && o.appSpeed != 4800 && o.appSpeed != 9600)
        Usage("--speed must be 1200, 2400, 4800 or 9600");
    } else if (a == "--boot-ms") {
      o.bootDelayMs = static_cast<int>(num(0));
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--corrupt") {
      o.corruptLetter = num(1);
    } else if (a == "--drop-ack") {
      o.dropAck = static_cast<int>(num(1));
    } else if (a == "--extra-ack") {
      o.extraAck = static_cast<int>(num(1));
    } else if (a == "--mute-after") {
      o.muteAfter = static_cast<int>(num(0));
    } else if (a == "--hangup-after") {
      o.hangupAfter = num(0);
    } else if (a == "--babble-ms") {
      o.babbleMs = static_cast<int>(num(1));
    } else if (a == "--stall-after") {
      o.stallAfter = num(0);
    } else if (a == "--stall-ms") {
      o.stallMs = static_cast<int>(num(0));
    } else if (a == "--noise-after") {
      o.noiseAfter = num(0);
    } else if (a == "--pace") {
      o.pace = -1;
    } else if (a == "--pace-bps") {
      o.pace = static_cast<int>(num(1));
    } else if (a == "--come-back-after") {
      comeBackAfter = Seconds(a, next);
      ++i;
    } else if (a == "--link") {
      if (next == nullptr) Usage("--link needs a path");
      link = argv[++i];
    } else if (a == "--tty") {
      if (next == nullptr) Usage("--tty needs a path");
      o.tty = argv[++i];
    } else if (a == "--hear-bps") {
      o.hearSpeed = static_cast<int>(num(1));
    } else if (a == "--read-ahead") {
      o.readAhead = static_cast<int>(num(0));
    } else if (a == "--report-streams") {
      reportStreams = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      Usage("unknown option " + std::string(a));
    }
  }

  if (comeBackAfter >= 0 && link.empty()) Usage("--come-back-after needs --link");
  if (!o.tty.empty() && o.hearSpeed == 0) Usage("--tty needs --hear-bps");
  if (!o.tty.empty() && !link.empty()) Usage("--tty plays on a port that exists: no --link");

  // Numbered across the devices that come back.
  static std::atomic<int> images{0};
  o.onImage = [](int, const kolmex::Image& img) {
    std::printf("image %d: %zu letters, crc32 0x%08" PRIx32 "\n", ++images, img.length, img.crc32);
    std::fflush(stdout);
  };
  if (reportStreams)
    o.onStream = [](const kolmex::Stream& st) {
      auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
      std::printf(
          "stream %d: %zu characters at %d bit/s, first %.6f last %.6f, idle %.6f s "
          "(longest %.6f s before character %zu), %s\n",
          st.attempt, st.chars, st.bitsPerSecond, seconds(st.first.time_since_epoch()),
          seconds(st.last.time_since_epoch()), seconds(st.idle), seconds(st.longestIdle),
          st.longestIdleBefore, st.complete ? "complete" : "cut");
      std::fflush(stdout);
    };
  if (verbose)
    o.log = [](const std::string& line) { std::fprintf(stderr, "kolmex: %s\n", line.c_str()); };
  // The device thread only tells; the main thread deals with the link.
  o.onHangUp = [] { ::kill(::getpid(), SIGUSR1); };

  // Blocked before any device thread exists, so they inherit the mask and
  // the signals are taken only by the waits below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigset_t signals = stopSignals;
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    auto emulator = std::make_unique<kolmex::Emulator>(o);
    std::string path = emulator->SlavePath();
    if (!link.empty()) {
      // A stale link from an earlier run is replaced; anything else is left alone.
      struct stat st {};
      if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "kolmex-emulator: cannot link %s: %s\n", link.c_str(),
                     std::strerror(EEXIST));
        return 1;
      }
      if (!PointLink(link, path)) return 1;
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig != SIGUSR1) break;
      // The line is down: opening the link must fail until a device is back.
      RemoveLink(link, path);
      if (comeBackAfter < 0) continue;
      const auto wake = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(comeBackAfter));
      bool stopped = false;
      for (auto now = std::chrono::steady_clock::now(); now < wake && !stopped;
           now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
        const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                          static_cast<long>(left.count() % 1'000'000'000)};
        stopped = sigtimedwait(&stopSignals, nullptr, &ts) > 0;
      }
      if (stopped) break;
      emulator.reset();
      emulator = std::make_unique<kolmex::Emulator>(WithoutFaults(o));
      path = emulator->SlavePath();
      if (!PointLink(link, path)) return 1;
      std::printf("%s\n", path.c_str());
      std::fflush(stdout);
    }
    RemoveLink(link, path);
    if (reportStreams) std::printf("received %zu characters\n", emulator->ReceivedCount());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kolmex-emulator: %s\n", e.what());
    return 1;
  }
  return 0;
}
