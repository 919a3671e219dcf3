// field-probe: what the field bench's guest asks of MOLTA's own code.
//
//   field-probe com     COM1..COM8 as the window has them (molta::LookUpComPorts),
//                       one line each: "COMn<TAB>name<TAB>description", the
//                       description as the item's tooltip shows it and name
//                       "-" when nothing is opened under the number; then
//                       "memory<TAB>file" and, when the memory failed,
//                       "note<TAB>text" (the line every tooltip would add)
//   field-probe image   the embedded image as the device should store it:
//                       "<letters> 0x<crc32>", the emulator's own CRC-32
//   field-probe outq PATH N
//                       what a driver says of its output queue: opens PATH
//                       (raw, 2400 bit/s), writes N carriage returns one
//                       write each, as MOLTA hands over characters, and
//                       prints TIOCOUTQ after each write, then how long it
//                       took the queue to read 0 (looked at every 0.5 ms,
//                       for at most 2 s)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "comports.h"
#include "image.h"
#include "kolmex_emulator.h"

namespace {

int OutputQueue(const char* path, int count) {
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || ::tcgetattr(fd, &tio) != 0) {
    std::fprintf(stderr, "field-probe: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  ::cfmakeraw(&tio);
  ::cfsetspeed(&tio, B2400);
  ::tcsetattr(fd, TCSANOW, &tio);
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto start = Clock::now();
  std::string queued;
  for (int i = 0; i < count; ++i) {
    int n = -1;
    if (::write(fd, "\r", 1) != 1 || ::ioctl(fd, TIOCOUTQ, &n) != 0) {
      std::fprintf(stderr, "field-probe: %s: %s\n", path, std::strerror(errno));
      return 1;
    }
    queued += (i ? " " : "") + std::to_string(n);
  }
  std::printf("TIOCOUTQ after each of %d one-character writes: %s\n", count, queued.c_str());
  int n = -1;
  while (::ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0 && Clock::now() - start < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  std::printf("TIOCOUTQ reads %d %.1f ms after the first write\n", n, ms(Clock::now() - start));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc >= 2 ? argv[1] : "";
  if (what == "com") {
    const molta::ComTable table = molta::LookUpComPorts();
    for (const molta::ComPort& p : table.ports)
      std::printf("COM%d\t%s\t%s\n", p.number.Number(), p.path.empty() ? "-" : p.name.c_str(),
                  p.description.c_str());
    std::printf("memory\t%s\n", table.memoryFile.c_str());
    if (!table.note.empty()) std::printf("note\t%s\n", table.note.c_str());
    return 0;
  }
  if (what == "image") {
    const std::string_view image = molta::FirmwareImage();
    std::printf("%zu 0x%08" PRIx32 "\n", image.size(), kolmex::Emulator::Crc32(image));
    return 0;
  }
  if (what == "outq" && argc == 4) return OutputQueue(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: field-probe com|image|outq PATH N\n");
  return 2;
}
