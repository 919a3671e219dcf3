#include "engine.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "image.h"

namespace molta {
namespace {

constexpr char kCR = '\r';
constexpr char kWakeChar = '|';
constexpr char kAckChar = '#';
constexpr std::string_view kResetCommand = "RESET\r";
constexpr int kPreambleLength = 28;
constexpr int kHuntAfterTicks = 30;    // the tick that takes IdleTicks above this hunts
constexpr int kCheckPointEvery = 150;  // characters between the exit check points
constexpr int kResetGapMs = 100;       // lone CR ... "RESET\r"
constexpr int kEndPauseMs = 2000;      // lets the last acknowledgements arrive
// How far the stream may run ahead of the acknowledgements: a second of the
// line at 2400 bit/s, 240 characters, about 14 records. A round trip through
// a network bridge or a cellular link well inside it costs the stream
// nothing, and what is left unacknowledged at the end, even by a far end a
// few per cent slower than the line behind such a link, is acknowledged
// within the 2 s pause after the last character. And how long the stream
// waits for a "#" before it goes on without.
constexpr int64_t kAheadChars = 240;
constexpr int kAckWaitMs = 1000;

// By HuntStep after it is raised; the cycle is five hunts long, so 2400
// comes twice in a row at every turn.
constexpr Baud kHunt[] = {Baud::br2400, Baud::br9600, Baud::br1200, Baud::br4800, Baud::br2400};
constexpr int kHuntCycle = sizeof kHunt / sizeof kHunt[0];

// "2400, 9600, 1200 and 4800": the speeds hunted, in the hunt's order.
std::string HuntedSpeeds() {
  std::vector<Baud> seen;
  for (const Baud b : kHunt)
    if (std::find(seen.begin(), seen.end(), b) == seen.end()) seen.push_back(b);
  std::string text;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) text += i + 1 == seen.size() ? " and " : ", ";
    text += std::to_string(BitsOf(seen[i]));
  }
  return text;
}
// Reset commands at each speed without an answer before the operator is
// told what to check: two whole hunts, about 40 s.
constexpr int kResetsBeforeAdvice = 2;

}  // namespace

UpgradeEngine::UpgradeEngine(CommPort& port, Panel& panel, Pause pause)
    : port_(port), panel_(panel), pause_(std::move(pause)) {}

void UpgradeEngine::FormCreate() {
  ImageText = FirmwareImage();
  S.Active = false;
  S.IdleTicks = 0;
  S.HuntStep = 0;
  S.NextPos = 1;
  S.ExitPending = false;
  ImageText.insert(ImageText.begin(), 'M');
}

EngineState UpgradeEngine::State() const {
  if (!S.Active) return EngineState::Idle;
  return S.Streaming ? EngineState::Transferring : EngineState::Waking;
}

void UpgradeEngine::ResetCommand() {
  port_.PutChar(kCR);
  pause_(kResetGapMs);
  port_.PutString(kResetCommand);
}

void UpgradeEngine::WaitDrained(int pollMs) {
  while (port_.OutputPending() > 0) pause_(pollMs);
}

void UpgradeEngine::BitBtn1Click() {
  panel_.Napis("Opening COM port...");
  port_.SetPortNum(panel_.PortIndex() + 1);
  try {
    port_.Open();
  } catch (...) {
    // Whatever the reason, the operator sees one text and may pick another port.
    panel_.Napis("Can't open specified port");
    return;
  }
  // A new "Start!" says the operator wants this upgrade: a Yes given to the
  // question about the previous one, answered after it had ended, must not
  // close the window in the middle of this one.
  S.ExitPending = false;
  Answered();
  panel_.SetStartEnabled(false);
  panel_.Napis("Sending RESET at 2400 kbps...");
  // A device that vanishes under the first reset command still counts as
  // started (PortLost): the operator's controls stay with the upgrade.
  starting_ = true;
  ResetCommand();
  WaitDrained(10);
  starting_ = false;
  S.Active = true;
  panel_.SetTimerEnabled(true);
  panel_.Napis("Waiting for response...");
  Unanswered(Baud::br2400);
}

void UpgradeEngine::Timer1Timer() {
  if (reopening_) {
    TryReopen();
    return;
  }
  // What still waits for the line when a hunt begins is no use to the
  // device any more (a babble's preambles, earlier reset commands): it is
  // dropped rather than waited for, which would hold this thread for up to
  // a full buffer's time (17 s at 2400 bit/s).
  if (S.IdleTicks >= kHuntAfterTicks) port_.DiscardOutput();
  port_.PutChar(kWakeChar);
  if (++S.IdleTicks <= kHuntAfterTicks) return;

  ++S.HuntStep;
  // The "|" must leave at 2400 before the speed changes under it.
  WaitDrained(5);
  pause_(20);
  const Baud hunted = kHunt[(S.HuntStep - 1) % kHuntCycle];
  port_.SetBaudrate(hunted);
  panel_.Napis("Sending RESET at " + std::to_string(BitsOf(hunted)) + " kbps...");
  if (S.HuntStep >= kHuntCycle) S.HuntStep = 0;
  S.IdleTicks = 0;
  ResetCommand();
  WaitDrained(10);
  // Holds the hunted speed until the device has surely read the command.
  pause_(50);
  port_.SetBaudrate(Baud::br2400);
  panel_.Napis("Waiting for response...");
  Unanswered(hunted);
}

void UpgradeEngine::Unanswered(Baud b) {
  ++resetsUnanswered_[static_cast<std::size_t>(b)];
  if (noAnswerSaid_) return;
  for (const Baud hunted : kHunt)
    if (resetsUnanswered_[static_cast<std::size_t>(hunted)] < kResetsBeforeAdvice) return;
  noAnswerSaid_ = true;
  panel_.NoAnswer(
      "No answer from the KOLMEX's loader: the reset command went out twice at each of " +
      HuntedSpeeds() + " bit/s, and " +
      (heardWhileWaking_ > 0 ? "characters came back, but never the loader's \"#\""
                             : "nothing came back") +
      ". Check that the device is powered and in its loader (reset it, or power it off and on), "
      "that the cable is in at both ends, and that this is the device's port. MOLTA keeps "
      "trying.");
}

// The loader answered, or a new wake-up begins: the count starts afresh.
void UpgradeEngine::Answered() {
  std::fill(std::begin(resetsUnanswered_), std::end(resetsUnanswered_), 0);
  heardWhileWaking_ = 0;
  if (std::exchange(noAnswerSaid_, false)) panel_.NoAnswer({});
}

void UpgradeEngine::VaComm1RxChar() {
  // Always take what arrived, so that unwanted characters are dropped.
  const std::string text = port_.ReadAll();
  if (!S.Active) return;
  if (!S.Streaming) heardWhileWaking_ += static_cast<int64_t>(text.size());

  // Each character is judged in the state the ones before it left.
  for (const char c : text) {
    if (c == kAckChar && !S.Streaming) {
      Answered();
      panel_.Napis("Sending data...");
      panel_.SetTimerEnabled(false);
      S.AckCount = 1;
      panel_.SetProgress(1);
      S.Streaming = true;
      held_ = false;
      ackWaitOff_ = false;
      port_.PutString(std::string(kPreambleLength, kWakeChar));
    } else if (c == kAckChar) {
      // A babbling line must not overflow the count; any count this high fails anyway.
      if (S.AckCount < std::numeric_limits<int32_t>::max()) ++S.AckCount;
      panel_.SetProgress(S.AckCount);
    } else if (S.Streaming && S.AckCount < ExpectedAcks) {
      ErrorRestart();
    }
    // Anything else (noise while waking, the loader's closing text) is ignored.
  }
}

void UpgradeEngine::VaComm1TxEmpty() {
  if (!(S.Streaming && S.Active)) return;

  const int32_t length = static_cast<int32_t>(ImageText.size());
  if (S.NextPos > length) {
    S.NextPos = 1;
    if (S.AckCount == ExpectedAcks) {
      panel_.Napis("Upgrade OK");
      S.Streaming = false;
      S.Active = false;
      panel_.SetStartEnabled(true);
      panel_.SetProgress(0);
      port_.Close();
    } else {
      panel_.Napis("Upgrade failed, trying again...");
      panel_.SetTimerEnabled(true);
      S.AckCount = 0;
      panel_.SetProgress(0);
      S.Streaming = false;
    }
    return;
  }
  if (HoldForAcks()) return;

  // A character the port refuses (its buffer full: a driver that queues
  // more than it says) is not skipped: the refused write still brings a
  // transmit-empty, and the same character goes again then.
  if (!port_.PutChar(ImageText[static_cast<size_t>(S.NextPos - 1)])) return;
  ++S.NextPos;
  ++streamed_;
  // Check points: right after characters 1, 151, 301, ...
  if (S.ExitPending && (S.NextPos - 2) % kCheckPointEvery == 0) panel_.RequestClose();
  if (S.NextPos > length) pause_(kEndPauseMs);
}

// Whether the next character waits for acknowledgements (and the port has
// been asked for another transmit-empty). Counted without knowing where the
// records begin: the characters written against what the acknowledgements
// cover at the text's average record length.
bool UpgradeEngine::HoldForAcks() {
  if (ackWaitOff_) {
    if (S.AckCount == offAtAcks_) return false;
    ackWaitOff_ = false;  // they come again
  }
  // Characters written less those the acknowledgements cover, times the
  // number of records.
  const int64_t length = static_cast<int64_t>(ImageText.size());
  const int64_t records = ExpectedAcks - 1;
  const int64_t ahead = int64_t{S.NextPos - 1} * records - int64_t{S.AckCount - 1} * length;
  if (ahead <= kAheadChars * records) {
    held_ = false;
    return false;
  }
  if (held_ && S.AckCount == heldAtAcks_) {
    // A second without one: lost, or the loader has gone quiet.
    held_ = false;
    ackWaitOff_ = true;
    offAtAcks_ = S.AckCount;
    return false;
  }
  held_ = true;
  heldAtAcks_ = S.AckCount;
  port_.RaiseTxEmptyAgain(kAckWaitMs);
  return true;
}

void UpgradeEngine::ErrorRestart() {
  panel_.Napis("Error occured, trying again...");
  S.IdleTicks = 0;
  S.HuntStep = 0;
  panel_.SetTimerEnabled(true);
  S.AckCount = 0;
  S.NextPos = 1;
  panel_.SetProgress(0);
  S.Streaming = false;
}

void UpgradeEngine::PortLost() {
  if (reopening_ || (!S.Active && !starting_)) return;
  // Without this the engine would wait in the stream for a transmit-empty
  // that a dead port never gives, and only a restart of MOLTA would help.
  port_.Close();
  starting_ = false;
  S.Active = true;
  reopening_ = true;
  ErrorRestart();
}

// One try a tick: a device that is still gone costs one failed open(), and
// says nothing (it was reported once, when it went).
void UpgradeEngine::TryReopen() {
  try {
    port_.SetBaudrate(Baud::br2400);
    port_.Reopen();
  } catch (...) {
    return;
  }
  reopening_ = false;
  Answered();
  // Back with the line settings in force: start over as "Start!" does, and
  // the ticks and the hunt go on from there.
  panel_.Napis("Sending RESET at 2400 kbps...");
  ResetCommand();
  WaitDrained(10);
  panel_.Napis("Waiting for response...");
  Unanswered(Baud::br2400);
}

bool UpgradeEngine::FormClose(const std::function<bool()>& askExit) {
  if (!(S.Streaming && S.Active) || S.ExitPending) return true;
  // The stream goes on inside the question; the answer applies to the state
  // of the moment it is given.
  if (askExit()) S.ExitPending = true;
  return false;
}

}  // namespace molta
