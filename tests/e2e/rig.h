// The real window, the real serial layer and the emulated KOLMEX on a
// pseudo-terminal, with COM1 pointing at it.
#pragma once

#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bridge.h"
#include "image.h"
#include "kolmex_emulator.h"
#include "port_folder.h"
#include "qt_support.h"
#include "upgrade.h"

namespace molta::test {

struct Device {
  // Quick to boot, and reset at 2400 so no hunt is needed, unless a test
  // says otherwise.
  static kolmex::Options Quick() {
    kolmex::Options o;
    o.appSpeed = 2400;
    o.bootDelayMs = 50;
    return o;
  }
};

// Waits until the device has read nothing new for `quietMs` (a minute at
// most), passing the time in steps of 20 ms with `wait(ms)`; returns how many
// characters it read in all. What the program wrote may still sit in the
// pseudo-terminal, which keeps no pace, long after it was written.
template <class Wait>
size_t WaitForQuietLine(const kolmex::Emulator& emu, int quietMs, Wait wait) {
  size_t seen = emu.ReceivedCount();
  QElapsedTimer total, quiet;
  total.start();
  quiet.start();
  while (quiet.elapsed() < quietMs && total.elapsed() < 60000) {
    wait(20);
    if (const size_t now = emu.ReceivedCount(); now != seen) {
      seen = now;
      quiet.restart();
    }
  }
  return seen;
}

// The process's CPU time, in seconds, spent while the event loop runs for
// `ms`: what an idle or stalled program must not burn.
inline double CpuSecondsWhileRunning(int ms) {
  const auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double cpu0 = cpu();
  QTest::qWait(ms);
  return cpu() - cpu0;
}

class EndToEnd {
 public:
  // The window keeps no pace of its own on the pty unless a test asks for it.
  static FormOptions Unpaced() {
    FormOptions o;
    o.keepPace = false;
    return o;
  }

  // With `between`, the window reaches the device through a bridge
  // (bridge.h): a far link, or one that babbles.
  explicit EndToEnd(kolmex::Options device = Device::Quick(), FormOptions form = Unpaced(),
                    std::optional<BridgeOptions> between = std::nullopt)
      : emulator(device),
        bridge(between ? std::make_unique<Bridge>(emulator.SlavePath(), *between) : nullptr),
        ports(bridge ? bridge->Path() : emulator.SlavePath()) {
    form.portPath = ports.Paths();
    if (!form.pause) form.pause = [this](int ms) { PauseOnPty(ms); };
    window = std::make_unique<TForm1>(std::move(form));
    QObject::connect(window->SB1, &QStatusBar::messageChanged, [this](const QString& t) {
      if (!t.isEmpty()) statuses.push_back(t);
    });
    QObject::connect(window->PB1, &QProgressBar::valueChanged,
                     [this](int v) { maxProgress = std::max(maxProgress, v); });
    window->show();
  }

  void Start() { window->BitBtn1->click(); }
  // Runs the event loop until the status line has shown `text` `times` times.
  bool WaitForStatus(const QString& text, int timeoutMs, int times = 1) {
    return SpinUntil([&] { return std::count(statuses.begin(), statuses.end(), text) >= times; },
                     timeoutMs);
  }
  bool ImageIntact() const {
    const auto img = emulator.LastImage();
    return img && img->length == FirmwareImage().size() &&
           img->crc32 == kolmex::Emulator::Crc32(FirmwareImage());
  }

  // A pseudo-terminal keeps no pace: it reports an empty output queue at
  // once, so the stream runs up to a pty buffer (tens of kilobytes) ahead of
  // the device, where a serial line holds it to the character on the wire.
  // Before the long pause after the last character, let the device catch up,
  // as the line would have kept it; the pause itself then runs in full. A
  // slow build (ThreadSanitizer on a loaded machine) needs this. This runs
  // inside a handler, so it sleeps: the event loop must not turn here.
  void PauseOnPty(int ms) {
    const auto sleep = [](int t) { std::this_thread::sleep_for(std::chrono::milliseconds(t)); };
    if (ms >= 1000) WaitForQuietLine(emulator, 500, sleep);
    sleep(ms);
  }

  kolmex::Emulator emulator;
  std::unique_ptr<Bridge> bridge;
  PortFolder ports;
  std::unique_ptr<TForm1> window;
  std::vector<QString> statuses;
  int maxProgress = 0;
};

}  // namespace molta::test
