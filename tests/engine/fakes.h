// Test doubles for the engine: a port that "transmits" on a virtual clock at
// the line speed in force, a panel that records what the window was told,
// and the pause that advances the clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "image.h"

namespace molta::test {

struct VirtualClock {
  int64_t nowUs = 0;
  void Pause(int ms) {
    nowUs += int64_t{ms} * 1000;
    pauses.push_back(ms);
  }
  std::vector<int> pauses;
};

// One character on the line: when it was written, at what speed it went out.
struct Sent {
  char c;
  int speed;
  int64_t writtenUs;
  bool dropped = false;  // discarded before it began to leave
};

class FakePort : public CommPort {
 public:
  explicit FakePort(VirtualClock& clock) : clock_(clock) {}

  void SetPortNum(int n) override {
    if (open) throw std::logic_error("PortNum written while open");
    portNum = n;
  }
  void Open() override {
    ++openCalls;
    if (failOpen) throw std::runtime_error("open /dev/ttyS0: No such file or directory");
    open = true;
  }
  void Close() override {
    open = false;
    ++closeCalls;
  }
  void SetBaudrate(Baud b) override {
    if (BitsOf(b) == speed) return;
    if (OutputPending() > 0) speedChangedWithOutputQueued = true;
    speed = BitsOf(b);
    speedLog.push_back({speed, clock_.nowUs});
    if (journal) journal->push_back("speed " + std::to_string(speed));
  }
  bool PutChar(char c) override {
    if (refuse && refuse()) return false;  // a full buffer: nothing written
    Write(c);
    return true;
  }
  bool PutString(std::string_view s) override {
    for (char c : s) Write(c);
    return true;
  }
  int OutputPending() override {
    if (!open) return 0;
    int n = 0;
    for (size_t i = 0; i < finishUs_.size(); ++i)
      n += !line[i].dropped && finishUs_[i] > clock_.nowUs;
    if (onOutputPending) onOutputPending(n);
    return n;
  }
  // What has not begun to leave is dropped: marked on the line, and gone
  // from the queue once the character on the wire has left.
  void DiscardOutput() override {
    ++discards;
    if (!open) return;
    size_t i = line.size();
    while (i > 0 && !line[i - 1].dropped &&
           finishUs_[i - 1] - 10'000'000 / line[i - 1].speed >= clock_.nowUs)
      --i;
    const int64_t onTheWire = i > 0 ? std::max(clock_.nowUs, finishUs_[i - 1]) : clock_.nowUs;
    for (; i < line.size(); ++i) {
      if (!line[i].dropped) ++discarded;
      line[i].dropped = true;
      finishUs_[i] = onTheWire;
    }
  }
  void RaiseTxEmptyAgain(int withinMs) override {
    askedAgainMs = withinMs;
    ++askedAgain;
  }
  std::string ReadAll() override {
    ++readAllCalls;
    if (!open) return {};
    return std::exchange(rx, {});
  }

  // When the last character written leaves the wire.
  int64_t DrainedAtUs() const { return finishUs_.empty() ? clock_.nowUs : finishUs_.back(); }
  std::string Text() const {
    std::string s;
    for (const Sent& x : line) s += x.c;
    return s;
  }

  std::function<void(int pending)> onOutputPending;
  std::vector<std::string>* journal = nullptr;  // speed changes, in order with the panel's texts
  // Scripted faults: the Nth write (1-based) throws, as a vanished device does.
  int throwOnWrite = 0;
  // Whether the port refuses the character about to be written.
  std::function<bool()> refuse;
  bool failOpen = false;

  bool open = false;
  int portNum = 0;
  int openCalls = 0, closeCalls = 0, readAllCalls = 0;
  int askedAgain = 0, askedAgainMs = 0;  // transmit-empty asked for again, and within
  int discards = 0, discarded = 0;       // DiscardOutput calls, characters dropped
  int speed = 2400;
  bool speedChangedWithOutputQueued = false;
  std::string rx;  // what the device has sent and the engine has not read
  std::vector<Sent> line;
  struct SpeedChange {
    int speed;
    int64_t atUs;
  };
  std::vector<SpeedChange> speedLog;

 private:
  void Write(char c) {
    if (throwOnWrite > 0 && static_cast<int>(line.size()) + 1 == throwOnWrite)
      throw std::runtime_error("write /dev/ttyS0: Input/output error");
    if (!open) throw std::logic_error("write on a closed port");
    // 10 bits a character at the speed in force, queued behind earlier ones.
    const int64_t start = std::max(clock_.nowUs, DrainedAtUs());
    finishUs_.push_back(start + 10'000'000 / speed);
    line.push_back({c, speed, clock_.nowUs});
  }

  VirtualClock& clock_;
  std::deque<int64_t> finishUs_;
};

// Records what the engine did to the window, in order.
class RecordingPanel : public Panel {
 public:
  explicit RecordingPanel(VirtualClock& clock) : clock_(clock) {}
  void Napis(std::string_view text) override {
    status = text;
    texts.emplace_back(text);
    if (journal) journal->push_back("text " + status);
    textTimesUs.push_back(clock_.nowUs);
  }
  int PortIndex() const override { return itemIndex; }
  void SetStartEnabled(bool on) override { startEnabled = on; }
  void SetProgress(int p) override { progress = p; }
  void SetTimerEnabled(bool on) override { timerEnabled = on; }
  void RequestClose() override {
    ++closeRequests;
    if (onClose) onClose();
  }
  void NoAnswer(std::string_view advice) override {
    this->advice.emplace_back(advice);
    adviceTimesUs.push_back(clock_.nowUs);
  }

  std::vector<std::string>* journal = nullptr;
  int itemIndex = 0;
  std::string status = "Ready";
  std::vector<std::string> texts;
  std::vector<int64_t> textTimesUs;
  bool startEnabled = true;
  bool timerEnabled = false;
  int progress = 0;
  int closeRequests = 0;
  std::function<void()> onClose;
  std::vector<std::string> advice;  // NoAnswer, in order ("" when answered since)
  std::vector<int64_t> adviceTimesUs;

 private:
  VirtualClock& clock_;
};

// The three doubles and a created engine, as the window would hold them.
struct Rig {
  VirtualClock clock;
  FakePort port{clock};
  RecordingPanel panel{clock};
  UpgradeEngine engine{port, panel, [this](int ms) { clock.Pause(ms); }};
  std::vector<std::string> journal;
  Rig() {
    engine.FormCreate();
    port.journal = &journal;
    panel.journal = &journal;
  }

  // Start and answer the handshake, leaving the engine streaming with the
  // preamble queued.
  void StartAndHandshake() {
    engine.BitBtn1Click();
    port.rx = "#";
    engine.VaComm1RxChar();
  }
  // Streams with a loader that acknowledges at the average pace of a
  // complete upload: "#" for every ~17 characters that have left the wire
  // (`acks` of them over the whole text), until the stream has written the
  // character at `lastPos` or has ended. A transmit-empty that the engine
  // answers by asking for another (waiting for acknowledgements) gets it
  // when the time asked for is up.
  void StreamTo(int32_t lastPos, int64_t acks = ExpectedAcks - 1) {
    if (engine.S.NextPos == 1) given_ = 0;  // a new stream
    while (engine.S.Streaming && engine.S.NextPos <= lastPos) {
      clock.nowUs = std::max(clock.nowUs, port.DrainedAtUs());
      const int asked = port.askedAgain;
      engine.VaComm1TxEmpty();
      if (!engine.S.Streaming) break;
      if (port.askedAgain != asked) clock.Pause(port.askedAgainMs);
      const int64_t written = engine.S.NextPos - 1;
      const int64_t due = acks * written / static_cast<int64_t>(engine.ImageText.size());
      if (due > given_) {
        port.rx.append(static_cast<size_t>(due - given_), '#');
        given_ = due;
        engine.VaComm1RxChar();
      }
    }
  }
  // Streams to the end of the text with a loader that sends `acks` "#"
  // after the handshake, spread over the stream, the last of them during
  // the pause after the last character; then the end test.
  void StreamWithAcks(int64_t acks) { StreamTo(std::numeric_limits<int32_t>::max(), acks); }

 private:
  int64_t given_ = 0;  // "#" the loader has sent in this stream
};

}  // namespace molta::test
