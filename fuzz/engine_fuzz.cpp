// Coverage-guided fuzz target for the upgrade engine.
//
// How it works. Each input is a script: an opcode byte, then the opcode's
// arguments. The script is played into a real UpgradeEngine through its
// public handlers only, the way the window delivers them: "Start!" only while
// it is enabled, ticks only while the timer runs, received texts of any bytes
// (whole or one character per event), transmit-empty events, close requests
// whose exit question may answer Yes or No after events handled inside it,
// a failing open, the device vanishing (and the ticks that reopen it), the
// clock moving on, bursts of "#" and runs of the stream
// long enough to reach the end of the 57,600-character text and its end test.
//
// The doubles are the harness's own: a port that "transmits" on a virtual
// clock at the speed in force (pending output kept as a queue, so that
// OutputPending costs nothing however long the run), a panel that keeps what
// the window would show, and the pause that moves the clock.
//
// After every event the harness checks the invariants that hold between
// events, and compares the engine with a small reference model worked out
// from the events alone: its state record, its status text, every character
// it wrote and at what speed (the stream is checked against "M" and the
// image, position by position, after the 28 "|" of each handshake), its
// pauses at the end of the text and its close requests at the check points.
// Any violation prints what broke and aborts, which libFuzzer records as a
// crash. Nothing here is O(text length) per event.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine.h"
#include "image.h"

namespace molta::fuzz {
namespace {

constexpr int32_t kTextLength = kImageLength + 1;  // "M" and the image
constexpr int kPreambleLength = 28;
constexpr int kCheckPointEvery = 150;
constexpr int kHuntAfterTicks = 30;
constexpr int kHuntCycle = 5;
constexpr int kHuntSpeeds[kHuntCycle] = {2400, 9600, 1200, 4800, 2400};
constexpr int64_t kTickUs = 150'000;
constexpr int64_t kEndPauseUs = 2'000'000;
// The stream may run this many characters ahead of the loader's "#" (at the
// text's average record length) before it waits for them, a second at most
// each time.
constexpr int64_t kAheadChars = 240;
constexpr int kAckWaitMs = 1000;
constexpr std::string_view kResetCommand = "\rRESET\r";  // the lone CR, then "RESET\r"

// Work allowed for one input, so that every input runs in well under a second.
constexpr int64_t kMaxEvents = 400'000;      // handler calls
constexpr int64_t kMaxReceived = 2'000'000;  // received characters

const std::string& ReferenceText() {
  static const std::string text = "M" + std::string(FirmwareImage());
  return text;
}

// ---------------------------------------------------------------- reporting

class Harness;
const Harness* g_harness = nullptr;
void Dump();

[[noreturn]] void Violation(const char* rule) {
  std::fprintf(stderr, "\nengine_fuzz: VIOLATION: %s\n", rule);
  Dump();
  std::abort();
}

inline void Require(bool ok, const char* rule) {
  if (!ok) [[unlikely]]
    Violation(rule);
}

// ---------------------------------------------------------------- doubles

struct Clock {
  int64_t nowUs = 0;
  int64_t pausedUs = 0;  // during the current event
};

int Bits(Baud b) {
  const int bits = BitsOf(b);
  if (bits == 0) Violation("a line speed outside the table");
  return bits;
}

struct Written {
  char c;
  int speed;
};

// The serial port: 10 bits a character at the speed in force, each written
// character queued behind the earlier ones. Never throws, but for an open
// that the script makes fail.
class LinePort final : public CommPort {
 public:
  explicit LinePort(Clock& clock) : clock_(clock) {}

  void SetPortNum(int n) override {
    Require(!open, "the port number was written while the port was open");
    Require(n >= 1 && n <= 8, "a port number outside 1..8");
    portNum = n;
  }
  void Open() override {
    Require(!open, "the port was opened while already open");
    if (std::exchange(failNextOpen, false)) throw std::runtime_error("open: no such device");
    open = true;
  }
  void Close() override {
    Require(open, "the port was closed while not open");
    open = false;
    queue_.clear();
  }
  void SetBaudrate(Baud b) override {
    const int bits = Bits(b);
    if (!open) {
      // Only the reopen after a vanished device does this, to open at 2400.
      Require(bits == 2400, "a hunted speed was set on a closed port");
      speed = bits;
      return;
    }
    if (bits == speed) return;
    Require(OutputPending() == 0, "the speed changed under characters still queued");
    speed = bits;
  }
  bool PutChar(char c) override {
    Write(c);
    return true;
  }
  bool PutString(std::string_view s) override {
    for (const char c : s) Write(c);
    return true;
  }
  int OutputPending() override {
    if (!open) return 0;
    while (!queue_.empty() && queue_.front() <= clock_.nowUs) queue_.pop_front();
    return static_cast<int>(queue_.size());
  }
  void DiscardOutput() override {
    if (!open) return;
    OutputPending();                          // forgets what has left
    if (queue_.size() > 1) queue_.resize(1);  // the character on the wire finishes
  }
  void RaiseTxEmptyAgain(int withinMs) override {
    Require(open, "a transmit-empty was asked for on a closed port");
    askedAgainMs = withinMs;
    ++askedAgain;
  }
  std::string ReadAll() override {
    std::string text = std::exchange(rx, {});
    if (!open) return {};
    taken += text;
    return text;
  }

  // When the last character written leaves the wire.
  int64_t DrainedAtUs() const {
    return queue_.empty() ? clock_.nowUs : std::max(clock_.nowUs, queue_.back());
  }

  bool open = false;
  bool failNextOpen = false;
  int portNum = 0;
  int speed = 2400;
  std::string rx;               // received and not yet read
  std::string taken;            // read by the engine during the current event
  std::vector<Written> writes;  // written during the current event
  int askedAgain = 0;           // transmit-empty asked for again, so far
  int askedAgainMs = 0;

 private:
  void Write(char c) {
    Require(open, "a character was written on a closed port");
    const int64_t start = DrainedAtUs();
    queue_.push_back(start + 10'000'000 / speed);
    writes.push_back({c, speed});
  }

  Clock& clock_;
  std::deque<int64_t> queue_;  // when each pending character leaves the wire
};

// What the window shows, kept as the window keeps it.
class WindowPanel final : public Panel {
 public:
  void Napis(std::string_view text) override { status.assign(text); }
  int PortIndex() const override { return itemIndex; }
  void SetStartEnabled(bool on) override { startEnabled = on; }
  void SetProgress(int position) override {
    raw = position;
    shown = std::clamp(position, 0, ExpectedAcks);  // as the window's bar takes it
  }
  void SetTimerEnabled(bool on) override { timerEnabled = on; }
  void RequestClose() override {
    ++closeRequests;
    if (onClose) onClose();
  }

  std::string status = "Ready";
  int itemIndex = 0;
  bool startEnabled = true;
  bool timerEnabled = false;
  int raw = 0;
  int shown = 0;
  int closeRequests = 0;
  std::function<void()> onClose;
};

// ---------------------------------------------------------------- the script

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  std::string_view Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    const std::string_view v(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

enum Op : uint8_t {
  kStart,         // [index]: "Start!" on COM(index % 8 + 1), if enabled
  kTick,          // a tick, 150 ms on, if the timer runs
  kTicks,         // [n]: n + 1 ticks
  kTxEmpty,       // the output has drained: transmit empty
  kTxEmptyEarly,  // transmit empty with output still queued
  kReceive,       // [len][bytes]: one received text
  kReceiveSplit,  // [len][bytes]: the same, one character per event
  kBatch,         // [len][bytes]: a received text, then transmit empty
  kAcks,          // [k16]: k "#" in one text
  kBabble,        // [c][k16]: k + 1 times c in one text
  kStream,        // [n16]: up to n + 1 transmit-empty events while streaming
  kStreamToEnd,   // [a16][flags]: the rest of the stream, with "#" spread over it
                  // so that AckCount ends at a (if not already past it);
                  // flags bit 0: stop before the end test
  kClose,         // [flags]: a close request; bit 0: the answer is Yes;
                  // bits 1..7: events handled while the question is open
  kFailOpen,      // the next open fails
  kWait,          // [ms16]: the clock moves on
  kVanish,        // the device vanishes from under the open port
  kOpCount
};

// ---------------------------------------------------------------- the harness

// What the engine should be, worked out from the events alone.
struct Model {
  bool active = false;
  bool streaming = false;
  bool exitPending = false;
  bool reopening = false;  // the device vanished; the ticks reopen it
  int64_t acks = 0;
  int32_t nextPos = 1;
  int32_t idleTicks = 0;
  int32_t huntStep = 0;
  std::string_view status = "Ready";
  int closeRequests = 0;
  // The count at the stream's last wait for "#"; -1: none in this stream.
  int64_t heldAt = -1;

  // Whether the stream is further ahead of the acknowledgements than it
  // may run without waiting: characters out against the records
  // acknowledged, at the text's average record length.
  bool TooFarAhead() const {
    const int64_t written = nextPos - 1;
    const int64_t covered = acks - 1;
    return written * (ExpectedAcks - 1) - covered * kTextLength > kAheadChars * (ExpectedAcks - 1);
  }

  void ErrorRestart() {
    status = "Error occured, trying again...";
    idleTicks = 0;
    huntStep = 0;
    acks = 0;
    nextPos = 1;
    streaming = false;
  }
};

class Harness {
 public:
  Harness() : engine_(port_, panel_, [this](int ms) { Pause(ms); }) {
    g_harness = this;
    panel_.onClose = [this] { WindowClose(); };
    Begin("window created");
    engine_.FormCreate();
    Require(engine_.ImageText == ReferenceText(), "ImageText is not \"M\" and the image");
    End();
  }
  ~Harness() { g_harness = nullptr; }

  void Run(Script& script) {
    while (!script.Done() && !ended_ && Budget()) Step(script);
  }

  void Print() const {
    const UpgradeState& s = engine_.S;
    std::fprintf(stderr,
                 "  event %lld (%s), clock %lld us\n"
                 "  engine: Active %d Streaming %d AckCount %d NextPos %d IdleTicks %d "
                 "HuntStep %d ExitPending %d\n"
                 "  model:  Active %d Streaming %d AckCount %lld NextPos %d IdleTicks %d "
                 "HuntStep %d ExitPending %d\n"
                 "  panel: status \"%s\" (model \"%.*s\"), start %d, timer %d, progress %d "
                 "(shown %d), close requests %d (model %d)\n"
                 "  port: open %d, speed %d, written this event %zu\n",
                 static_cast<long long>(events_), what_, static_cast<long long>(clock_.nowUs),
                 s.Active, s.Streaming, s.AckCount, s.NextPos, s.IdleTicks, s.HuntStep,
                 s.ExitPending, m_.active, m_.streaming, static_cast<long long>(m_.acks),
                 m_.nextPos, m_.idleTicks, m_.huntStep, m_.exitPending, panel_.status.c_str(),
                 static_cast<int>(m_.status.size()), m_.status.data(), panel_.startEnabled,
                 panel_.timerEnabled, panel_.raw, panel_.shown, panel_.closeRequests,
                 m_.closeRequests, port_.open, port_.speed, port_.writes.size());
  }

 private:
  bool Budget() const { return events_ < kMaxEvents && received_ < kMaxReceived; }

  void Pause(int ms) {
    Require(ms > 0, "a pause of no time");
    clock_.nowUs += int64_t{ms} * 1000;
    clock_.pausedUs += int64_t{ms} * 1000;
  }

  // ---- one event: Begin, the handler, the model's step, End.

  void Begin(const char* what) {
    ++events_;
    what_ = what;
    port_.writes.clear();
    port_.taken.clear();
    clock_.pausedUs = 0;
    cursor_ = 0;
  }

  void Expect(char c, int speed, const char* rule) {
    Require(cursor_ < port_.writes.size(), rule);
    const Written& w = port_.writes[cursor_++];
    Require(w.c == c, rule);
    Require(w.speed == speed, "a character went out at the wrong speed");
  }

  void End() {
    Require(cursor_ == port_.writes.size(), "the engine wrote characters it should not have");
    CheckInvariants();
    CompareWithModel();
  }

  // What holds between events, read off the engine and the doubles alone.
  void CheckInvariants() {
    const UpgradeState& s = engine_.S;
    Require(!s.Streaming || s.Active, "Streaming is set without Active");
    Require(s.Streaming || s.NextPos == 1, "NextPos is not 1 while Streaming is clear");
    Require(s.NextPos >= 1 && s.NextPos <= kTextLength + 1, "NextPos is outside 1..length + 1");
    Require(panel_.timerEnabled == (s.Active && !s.Streaming),
            "the timer does not run exactly while waking");
    Require(panel_.startEnabled == !s.Active,
            "\"Start!\" and the selector are not enabled exactly while idle");
    Require(port_.open == (s.Active && !engine_.Reopening()),
            "the port is not open exactly while Active (but for a vanished device)");
    Require(port_.speed == 2400, "the line is not at 2400 between events");
    Require(panel_.shown >= 0 && panel_.shown <= ExpectedAcks,
            "the progress bar shows a value outside 0..3457");
    Require(panel_.raw == (s.Streaming ? s.AckCount : 0),
            "the progress bar was not given AckCount (or 0 outside a stream)");
    Require(s.AckCount >= 0 && (!s.Streaming || s.AckCount >= 1),
            "AckCount is negative, or 0 during a stream");
    Require(s.IdleTicks >= 0 && s.IdleTicks <= kHuntAfterTicks, "IdleTicks is outside 0..30");
    Require(s.HuntStep >= 0 && s.HuntStep < kHuntCycle, "HuntStep is outside 0..4");
    Require(s.ExitPending || !exitSeen_, "ExitPending was cleared but by a Start that opened");
    exitSeen_ = s.ExitPending;
    Require(engine_.ImageText.size() == static_cast<size_t>(kTextLength),
            "ImageText changed length");
  }

  void CompareWithModel() {
    const UpgradeState& s = engine_.S;
    Require(s.Active == m_.active, "Active differs from the model");
    Require(s.Streaming == m_.streaming, "Streaming differs from the model");
    Require(s.NextPos == m_.nextPos, "NextPos differs from the model");
    Require(int64_t{s.AckCount} == std::min<int64_t>(m_.acks, std::numeric_limits<int32_t>::max()),
            "AckCount differs from the model");
    Require(s.IdleTicks == m_.idleTicks, "IdleTicks differs from the model");
    Require(s.HuntStep == m_.huntStep, "HuntStep differs from the model");
    Require(s.ExitPending == m_.exitPending, "ExitPending differs from the model");
    Require(engine_.Reopening() == m_.reopening, "Reopening differs from the model");
    Require(panel_.status == m_.status, "the status line differs from the model");
    Require(panel_.closeRequests == m_.closeRequests,
            "the window was asked to close off a check point, or not at one");
  }

  // ---- the window's side of a close asked by the stream: the exit guard,
  // which must let it through without a question; the program then ends.
  void WindowClose() {
    const bool goes = engine_.FormClose(
        []() -> bool { Violation("the stream's own close request met the exit question"); });
    Require(goes, "the exit guard refused the stream's own close request");
    closedByStream_ = true;
  }

  // ---- events

  void Start(int index) {
    if (ended_ || !panel_.startEnabled) return;
    panel_.itemIndex = index;
    const bool failing = port_.failNextOpen;
    Begin("Start!");
    engine_.BitBtn1Click();
    Require(port_.portNum == index + 1, "Start took another port than the one selected");
    if (failing) {
      m_.status = "Can't open specified port";
    } else {
      for (const char c : kResetCommand) Expect(c, 2400, "Start did not send the reset command");
      Require(port_.OutputPending() == 0, "Start ended before the reset command had drained");
      m_.active = true;
      m_.status = "Waiting for response...";
      // A Start that opened is the operator's word for this upgrade: a Yes
      // about the one before is forgotten.
      m_.exitPending = false;
      exitSeen_ = false;
    }
    End();
  }

  void Tick() {
    if (ended_ || !panel_.timerEnabled) return;
    clock_.nowUs += kTickUs;
    Begin("tick");
    if (m_.reopening) {
      const bool failing = port_.failNextOpen;
      engine_.Timer1Timer();
      if (!failing) {
        // Back: the reset command at 2400, as "Start!" sends it.
        for (const char c : kResetCommand)
          Expect(c, 2400, "a reopen did not send the reset command");
        Require(port_.OutputPending() == 0, "a reopen ended before the reset command had drained");
        m_.reopening = false;
        m_.status = "Waiting for response...";
      }
      End();
      return;
    }
    engine_.Timer1Timer();
    Expect('|', 2400, "a tick did not send one wake-up character");
    if (++m_.idleTicks > kHuntAfterTicks) {
      ++m_.huntStep;
      const int speed = kHuntSpeeds[(m_.huntStep - 1) % kHuntCycle];
      if (m_.huntStep >= kHuntCycle) m_.huntStep = 0;
      m_.idleTicks = 0;
      for (const char c : kResetCommand) Expect(c, speed, "a hunt did not send the reset command");
      Require(port_.OutputPending() == 0, "a hunt ended before its reset command had drained");
      m_.status = "Waiting for response...";
    }
    End();
  }

  void TxEmpty(bool drained) {
    if (ended_) return;
    if (drained) clock_.nowUs = port_.DrainedAtUs();
    Begin("transmit empty");
    const int askedBefore = port_.askedAgain;
    engine_.VaComm1TxEmpty();
    int64_t pauseUs = 0;
    bool holds = false;
    if (m_.streaming && m_.active) {
      if (m_.nextPos > kTextLength) {
        m_.nextPos = 1;
        m_.streaming = false;
        if (m_.acks == ExpectedAcks) {
          m_.status = "Upgrade OK";
          m_.active = false;
        } else {
          m_.status = "Upgrade failed, trying again...";
          m_.acks = 0;
        }
      } else if (port_.askedAgain != askedBefore) {
        // The stream waited for "#": only when too far ahead of them, and
        // for a second at the most (checked below).
        holds = true;
        Require(m_.TooFarAhead(), "the stream waited for acknowledgements that kept pace");
        m_.heldAt = m_.acks;
      } else {
        // Too far ahead, a character goes out only once a wait at this
        // count has brought no "#" (one lost, or the loader quiet): the
        // backlog stays bounded while the acknowledgements come.
        Require(!m_.TooFarAhead() || m_.heldAt == m_.acks,
                "the stream ran further ahead of the acknowledgements than it may");
        Expect(ReferenceText()[static_cast<size_t>(m_.nextPos - 1)], 2400,
               "the stream did not send the next character of the text");
        ++m_.nextPos;
        if (m_.exitPending && (m_.nextPos - 2) % kCheckPointEvery == 0) ++m_.closeRequests;
        if (m_.nextPos > kTextLength) pauseUs = kEndPauseUs;
      }
    }
    Require(clock_.pausedUs == pauseUs,
            "transmit empty paused other than 2000 ms right after the last character");
    Require(port_.askedAgain - askedBefore == (holds ? 1 : 0),
            "the stream waited for acknowledgements more than once at one transmit-empty, or "
            "outside a stream");
    Require(!holds || (port_.askedAgainMs > 0 && port_.askedAgainMs <= kAckWaitMs),
            "a wait for acknowledgements was not bounded by a second");
    End();
    if (closedByStream_) ended_ = true;
  }

  // The window has reported the vanished device and hands it to the engine.
  void Vanish() {
    if (ended_ || !port_.open) return;
    Begin("device vanished");
    engine_.PortLost();
    if (m_.active) {
      m_.reopening = true;
      m_.ErrorRestart();
    }
    End();
  }

  void Receive(std::string_view text) {
    if (ended_) return;
    received_ += static_cast<int64_t>(text.size());
    port_.rx.assign(text);
    Begin("received text");
    engine_.VaComm1RxChar();
    Require(port_.rx.empty(), "received characters were left unread");
    if (m_.active) {
      for (const char c : port_.taken) ReceiveOne(c);
    }
    End();
  }

  void ReceiveOne(char c) {
    if (c == '#' && !m_.streaming) {
      m_.status = "Sending data...";
      m_.acks = 1;
      m_.streaming = true;
      m_.heldAt = -1;
      for (int i = 0; i < kPreambleLength; ++i)
        Expect('|', 2400, "the handshake did not send the 28 \"|\" of the preamble");
    } else if (c == '#') {
      ++m_.acks;
    } else if (m_.streaming && m_.acks < ExpectedAcks) {
      m_.ErrorRestart();
    }
  }

  void Close(bool yes, int inside, Script& script) {
    if (ended_) return;
    Begin("close request");
    const bool ask = m_.streaming && m_.active && !m_.exitPending;
    bool asked = false;
    const bool goes = engine_.FormClose([&] {
      Require(ask, "the exit question was asked outside a stream or after a Yes");
      Require(port_.writes.empty(), "the exit guard wrote to the port");
      asked = true;
      // The window takes no input while the question is open; the line and
      // the timer go on.
      inModal_ = true;
      for (int i = 0; i < inside && !script.Done() && Budget(); ++i) Step(script);
      inModal_ = false;
      Begin("exit question answered");
      return yes;
    });
    Require(asked == ask, "the exit question was not asked during a stream");
    if (asked && yes) m_.exitPending = true;
    Require(goes == !ask, "the exit guard let a close through during a stream, or held one back");
    End();
    if (goes) ended_ = true;  // the window closes and the program ends
  }

  // The loader's "#" come as the characters go out, the last of them in the
  // pause after the last character, before the end test.
  void StreamToEnd(int64_t count, bool stopBeforeEndTest) {
    if (!m_.streaming) return;
    const int64_t acks = std::max<int64_t>(0, count - m_.acks);
    const int64_t first = m_.nextPos;
    const int64_t rest = kTextLength + 1 - first;  // characters still to go out
    int64_t given = 0;
    if (rest == 0 && acks > 0) {
      Receive(std::string(static_cast<size_t>(acks), '#'));
      given = acks;
    }
    while (m_.streaming && !ended_ && Budget()) {
      if (stopBeforeEndTest && m_.nextPos > kTextLength) break;
      TxEmpty(true);
      if (!m_.streaming || ended_) break;
      const int64_t due = rest == 0 ? acks : acks * (m_.nextPos - first) / rest;
      if (due > given) {
        Receive(std::string(static_cast<size_t>(due - given), '#'));
        given = due;
      }
    }
  }

  void Step(Script& script) {
    switch (script.U8() % kOpCount) {
      case kStart: {
        const int index = script.U8() % 8;
        if (!inModal_) Start(index);
        break;
      }
      case kTick:
        Tick();
        break;
      case kTicks:
        for (int n = script.U8() + 1; n > 0 && Budget(); --n) Tick();
        break;
      case kTxEmpty:
        TxEmpty(true);
        break;
      case kTxEmptyEarly:
        TxEmpty(false);
        break;
      case kReceive:
        Receive(script.Bytes(script.U8()));
        break;
      case kReceiveSplit:
        for (const char c : script.Bytes(script.U8())) Receive(std::string_view(&c, 1));
        break;
      case kBatch:
        Receive(script.Bytes(script.U8()));
        TxEmpty(true);
        break;
      case kAcks:
        Receive(std::string(size_t{script.U16()}, '#'));
        break;
      case kBabble: {
        const char c = static_cast<char>(script.U8());
        Receive(std::string(size_t{script.U16()} + 1, c));
        break;
      }
      case kStream:
        for (int n = script.U16() + 1; n > 0 && m_.streaming && !ended_ && Budget(); --n)
          TxEmpty(true);
        break;
      case kStreamToEnd: {
        const int64_t count = script.U16();
        StreamToEnd(count, (script.U8() & 1) != 0);
        break;
      }
      case kClose: {
        const uint8_t flags = script.U8();
        if (!inModal_) Close((flags & 1) != 0, flags >> 1, script);
        break;
      }
      case kFailOpen:
        port_.failNextOpen = true;
        break;
      case kWait:
        clock_.nowUs += int64_t{script.U16()} * 1000;
        break;
      case kVanish:
        if (!inModal_) Vanish();
        break;
      default:
        break;
    }
  }

  Clock clock_;
  LinePort port_{clock_};
  WindowPanel panel_;
  UpgradeEngine engine_;
  Model m_;
  size_t cursor_ = 0;
  int64_t events_ = 0;
  int64_t received_ = 0;
  const char* what_ = "";
  bool exitSeen_ = false;
  bool inModal_ = false;
  bool closedByStream_ = false;
  bool ended_ = false;
};

void Dump() {
  if (g_harness) g_harness->Print();
}

}  // namespace
}  // namespace molta::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  molta::fuzz::Script script(data, size);
  molta::fuzz::Harness harness;
  harness.Run(script);
  return 0;
}
