// A writer of the station's record, for the test that kills it: N upgrades,
// each begun and ended, saying after each step what is now in the database
// ("begun ID", "ended ID RESULT"), unbuffered.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "record.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string why;
  auto record = molta::station::Record::Open(argv[1], molta::station::Record::Mode::Create, &why);
  if (!record) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const auto say = [](const std::string& line) {
    const std::string l = line + "\n";
    return ::write(1, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  };
  const int n = std::stoi(argv[2]);
  for (int i = 0; i < n; ++i) {
    molta::station::Upgrade u;
    u.started = molta::station::UtcNow();
    u.machine = "bench";
    u.socket = "pci-0000:00:1d.0-usb-0:1." + std::to_string(i % 4) + ":1.0";
    u.vendor = "0525";
    u.product = "a4a7";
    u.serial = "KOLMEX" + std::to_string(1000 + i);
    u.release = "9.9";
    u.imageCrc32 = molta::station::FirmwareImageCrc32();
    const std::int64_t id = record->Begin(u);
    if (id == 0 || !say("begun " + std::to_string(id))) return 1;
    u.ended = molta::station::UtcNow();
    u.attempts = 1 + i % 3;
    u.result = i % 5 == 4 ? "failed" : "ok";
    u.streamSeconds = 47.5 + i;
    if (!record->End(id, u) || !say("ended " + std::to_string(id) + " " + u.result)) return 1;
  }
  return 0;
}
