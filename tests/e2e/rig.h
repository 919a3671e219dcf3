// The real window, the real serial layer and the emulated KOLMEX on a
// pseudo-terminal, with COM1 pointing at it.
#pragma once

#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

class EndToEnd {
 public:
  explicit EndToEnd(kolmex::Options device = Device::Quick(), FormOptions form = {})
      : emulator(device), ports(emulator.SlavePath()) {
    form.deviceName = ports.Template();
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
  // Before the long pause after the last character, let the device catch up
  // (read nothing new for half a second), as the line would have kept it;
  // the pause itself then runs in full. A slow build (ThreadSanitizer on a
  // loaded machine) needs this.
  void PauseOnPty(int ms) {
    using namespace std::chrono;
    if (ms >= 1000) {
      const auto giveUp = steady_clock::now() + 60s;
      size_t seen = emulator.ReceivedCount();
      for (int quiet = 0; quiet < 5 && steady_clock::now() < giveUp;) {
        std::this_thread::sleep_for(100ms);
        const size_t now = emulator.ReceivedCount();
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
      }
    }
    std::this_thread::sleep_for(milliseconds(ms));
  }

  kolmex::Emulator emulator;
  PortFolder ports;
  std::unique_ptr<TForm1> window;
  std::vector<QString> statuses;
  int maxProgress = 0;
};

}  // namespace molta::test
