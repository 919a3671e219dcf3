// kolmex-emulator: plays the KOLMEX on a pseudo-terminal until SIGINT or
// SIGTERM. The first line of stdout is the slave's path, for MOLTA to open;
// after each complete image a line "image N: L letters, crc32 0x........".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "kolmex_emulator.h"

namespace {

constexpr const char* kUsage =
    "usage: kolmex-emulator [options]\n"
    "Plays the KOLMEX on a pseudo-terminal. Prints the slave's path first,\n"
    "then a line for every complete image; stops on SIGINT or SIGTERM.\n"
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
    "  --link PATH       also make PATH a symbolic link to the slave\n"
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

}  // namespace

int main(int argc, char** argv) {
  kolmex::Options o;
  std::string link;
  bool verbose = false;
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
    } else if (a == "--link") {
      if (next == nullptr) Usage("--link needs a path");
      link = argv[++i];
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      Usage("unknown option " + std::string(a));
    }
  }

  o.onImage = [](int n, const kolmex::Image& img) {
    std::printf("image %d: %zu letters, crc32 0x%08" PRIx32 "\n", n, img.length, img.crc32);
    std::fflush(stdout);
  };
  if (verbose)
    o.log = [](const std::string& line) { std::fprintf(stderr, "kolmex: %s\n", line.c_str()); };

  // Blocked before the device thread exists, so it inherits the mask and the
  // signals are taken only by sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    kolmex::Emulator emulator(o);
    const std::string& path = emulator.SlavePath();
    if (!link.empty()) {
      // A stale link from an earlier run is replaced; anything else is left alone.
      struct stat st {};
      if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
      if (::symlink(path.c_str(), link.c_str()) != 0) {
        std::fprintf(stderr, "kolmex-emulator: cannot link %s: %s\n", link.c_str(),
                     std::strerror(errno));
        return 1;
      }
    }
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);

    if (!link.empty()) {
      char target[4096];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)) == path)
        ::unlink(link.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kolmex-emulator: %s\n", e.what());
    return 1;
  }
  return 0;
}
