// molta-batch run in this process against emulated KOLMEXes on ptys: the
// devices, a batch's options pointing at them, and what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "kolmex_emulator.h"
#include "run.h"

namespace molta::test {

// Everything runs slower under ThreadSanitizer (the emulated device about
// ten times), so waits are stretched there.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlow = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSlow = 8;
#else
inline constexpr int kSlow = 1;
#endif
#else
inline constexpr int kSlow = 1;
#endif

inline kolmex::Options QuickDevice(int appSpeed = 2400) {
  kolmex::Options o;
  o.appSpeed = appSpeed;
  o.bootDelayMs = 50;
  return o;
}

// Waits until the device has read nothing new for `quietMs` (two minutes at
// most), woken by each character it reads; returns how many it has read.
inline size_t WaitForQuiet(const kolmex::Emulator& emu, int quietMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  size_t seen = emu.ReceivedCount();
  while (std::chrono::steady_clock::now() < end &&
         emu.WaitForReceived(seen + 1, std::chrono::milliseconds(quietMs)))
    seen = emu.ReceivedCount();
  return seen;
}

inline bool ImageIntact(const kolmex::Emulator& emu) {
  const auto img = emu.LastImage();
  return img && img->length == FirmwareImage().size() &&
         img->crc32 == kolmex::Emulator::Crc32(FirmwareImage());
}

// Once the program has closed the port: everything it wrote has reached the
// device when a byte of the test's own, written behind it on the freed
// line, has (the line keeps order). The byte, one no image holds, is then
// the last the device read. False if it did not come within 10 s.
constexpr char kBarrier = '\x01';
inline bool ReadThroughBarrier(const kolmex::Emulator& emu) {
  const int fd = ::open(emu.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, &kBarrier, 1) == 1;
  ::close(fd);
  if (!written) return false;
  // Woken by each character the device reads.
  for (size_t read = emu.ReceivedCount();; read = emu.ReceivedCount()) {
    const auto rx = emu.Received();
    if (!rx.empty() && rx.back().c == static_cast<unsigned char>(kBarrier)) return true;
    if (!emu.WaitForReceived(read + 1, std::chrono::seconds(10))) return false;
  }
}

// Characters of ImageText the device read in its last stream: from the "M"
// after the last preamble on (the image itself holds "M"s, but no "|").
inline size_t StreamedSinceM(const kolmex::Emulator& emu) {
  const auto rx = emu.Received();
  for (size_t i = rx.size(); i-- > 0;)
    if (rx[i].c == '|') return i + 1 < rx.size() && rx[i + 1].c == 'M' ? rx.size() - i - 1 : 0;
  return 0;
}

// Devices by the name a batch knows their port by.
class Devices {
 public:
  kolmex::Emulator& Add(const kolmex::Options& o, std::string port = {}) {
    auto emu = std::make_unique<kolmex::Emulator>(o);
    kolmex::Emulator& e = *emu;
    std::lock_guard<std::mutex> hold(lock_);
    byPort_[port.empty() ? e.SlavePath() : port] = &e;
    all_.push_back(std::move(emu));
    return e;
  }
  kolmex::Emulator* Find(const std::string& port) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = byPort_.find(port);
    return it == byPort_.end() ? nullptr : it->second;
  }

  // Before the engine's pause on a pty: a pty keeps no pace, so an unpaced
  // stream runs up to a pty's buffer ahead of the device; before the long
  // pause after the last character, let the device catch up, as a line
  // would have kept it. Runs on the port's thread.
  std::function<void(const std::string&, int)> CatchUp() {
    return [this](const std::string& port, int ms) {
      if (ms >= 1000)
        if (kolmex::Emulator* e = Find(port)) WaitForQuiet(*e, 300);
    };
  }

 private:
  std::mutex lock_;
  std::map<std::string, kolmex::Emulator*> byPort_;
  std::vector<std::unique_ptr<kolmex::Emulator>> all_;
};

// A batch's options for tests: no pace of its own, plain output into memory,
// every event kept.
class BatchRun {
 public:
  explicit BatchRun(Devices& devices) {
    out_ = open_memstream(&buf_, &len_);
    options.out = out_;
    options.err = out_;
    options.live = 0;
    options.keepPace = false;
    options.beforePause = devices.CatchUp();
    // Never the machine's own station record, even where it is writable.
    options.database = "/nonexistent/molta-tests/station.db";
    options.onEvent = [this](const batch::Event& e) {
      events.push_back(e);
      if (hook) hook(e);
    };
  }
  ~BatchRun() {
    if (out_) std::fclose(out_);
    std::free(buf_);
  }
  int Run() { return batch::Run(options); }
  std::string Output() {
    std::fflush(out_);
    return std::string(buf_, len_);
  }
  std::vector<std::string> OutputLines() {
    std::vector<std::string> lines;
    std::istringstream in(Output());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::vector<batch::Event> Of(const std::string& port, batch::Event::Kind kind) const {
    std::vector<batch::Event> out;
    for (const batch::Event& e : events)
      if (e.port == port && e.kind == kind) out.push_back(e);
    return out;
  }
  int Count(batch::Event::Kind kind) const {
    int n = 0;
    for (const batch::Event& e : events) n += e.kind == kind;
    return n;
  }

  batch::Options options;
  std::vector<batch::Event> events;
  std::function<void(const batch::Event&)> hook;  // on the main thread, with each event

 private:
  std::FILE* out_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

// What a second Ctrl-C is: SIGINT to this process's main thread.
inline void CtrlC() {
  ::raise(SIGINT);
}

}  // namespace molta::test
