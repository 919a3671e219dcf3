// The upgrade engine: the state of one upgrade and the handlers that move it.
//
// How it works. The window forwards its events to the handlers below, one at
// a time on the UI thread: "Start!" (BitBtn1Click), the 150 ms tick of the
// wake-up (Timer1Timer), received characters (VaComm1RxChar) and transmit
// empty (VaComm1TxEmpty); a close request asks FormClose whether it may go
// ahead. The engine reaches the outside only through three small interfaces:
// the serial port (CommPort), the window's controls (Panel) and a blocking
// pause (Pause). It includes no Qt and no operating-system header, so tests
// drive it with a fake port, a recording panel and a virtual clock.
//
// The stream keeps no more than a second of the line ahead of the loader's
// "#" acknowledgements: on a real line, and behind a network bridge whose
// round trip is well inside that second, they come back before that, so the
// wire never idles for it; with a far end a little slower than the line it
// keeps the backlog small enough that the pause after the last character
// sees every acknowledgement, where an unbounded
// backlog would fail the end test and send the whole image again, for ever.
// A transmit-empty that finds the stream too far ahead writes nothing and
// asks the port for another one after the next received characters or a
// second later; when no acknowledgement came in that second (one was lost,
// or the loader went quiet), the stream goes on without waiting for them
// until one comes again, and the end test judges as ever.
//
// Errors raised by the port after it has opened are not caught here: they
// leave the handler where they happen, the state keeps what was set before,
// and the window reports them. When the error was the device vanishing
// (unplugged, hung up), the window then calls PortLost: the engine goes back
// to waking as after an error restart, with the port closed, and each tick
// tries to reopen the same device, quietly, until it is back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "line_speed.h"

namespace molta {

// The engine's one state record; lives as long as the window.
struct UpgradeState {
  int32_t AckCount = 0;      // "#" counted in this stream, the handshake included
  int32_t NextPos = 0;       // 1-based position in ImageText of the next character to stream
  int32_t IdleTicks = 0;     // ticks since the last hunt (0..30 between events)
  int32_t HuntStep = 0;      // hunts made in the current cycle of speeds (0..4 between events)
  bool Streaming = false;    // the loader answered "#": the image is going out
  bool Active = false;       // "Start!" was pressed and the upgrade has not yet succeeded
  bool ExitPending = false;  // the operator confirmed an exit during the stream; the next
                             // Start that opens the port clears it
};

enum class EngineState { Idle, Waking, Transferring };

// Line speeds the engine asks for.

// What the engine needs of the serial port. Open and the writes may throw.
class CommPort {
 public:
  virtual ~CommPort() = default;
  virtual void SetPortNum(int n) = 0;  // 1..8, only while closed
  virtual void Open() = 0;             // throws on any failure, leaving the port closed
  // Opens again the device that vanished from under the last Open (the same
  // socket or node, not looked up again); throws as Open does.
  virtual void Reopen() { Open(); }
  virtual void Close() = 0;  // at once; may be called from inside an event
  virtual void SetBaudrate(Baud b) = 0;
  // Never wait: false when the port refused (some of) it, its buffer full.
  // A refused write still brings a transmit-empty.
  virtual bool PutChar(char c) = 0;
  virtual bool PutString(std::string_view s) = 0;
  virtual int OutputPending() = 0;  // written but not yet sent; 0 when closed
  // Drops what was written and has not yet gone out, all but the character
  // on the wire now; never waits. Does nothing when closed.
  virtual void DiscardOutput() = 0;
  virtual std::string ReadAll() = 0;  // everything received so far; never waits
  // The transmit-empty just handled wrote nothing: raise it again right after
  // the next received characters, or withinMs from now, whichever is first.
  virtual void RaiseTxEmptyAgain(int withinMs) = 0;
};

// What the engine needs of the window.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void Napis(std::string_view text) = 0;  // the status line
  virtual int PortIndex() const = 0;              // ItemIndex of the port selector, 0..7
  virtual void SetStartEnabled(bool on) = 0;      // "Start!" and the port selector together
  virtual void SetProgress(int position) = 0;
  virtual void SetTimerEnabled(bool on) = 0;
  virtual void RequestClose() = 0;  // as if "Exit" were pressed
  // The loader has not answered the reset command at any speed, twice at
  // each: what was tried and what to check, said once while the wake-up
  // goes on; "" when it has answered since. Beside the status line, whose
  // texts stay as they are.
  virtual void NoAnswer(std::string_view advice) { (void)advice; }
};

// A blocking sleep of the UI thread; nothing else of the program runs during it.
using Pause = std::function<void(int ms)>;

// A first stop during a stream waits for the stream's next check point only
// while the stream goes on: a line that takes nothing (a stalled adapter, a
// far end that stopped reading) would hold it for ever. The host looks at
// the engine's Streamed() count now and then after the stop; once it has
// not moved for kStallMs, the stop ends the upgrade there, as a second stop
// would.
class StopWait {
 public:
  static constexpr int64_t kStallMs = 1000;
  // The stop came at `nowMs`, with `streamed` characters written.
  void Begin(int64_t streamed, int64_t nowMs) {
    streamed_ = streamed;
    sinceMs_ = nowMs;
  }
  // Whether the stream has written nothing for kStallMs at `nowMs`.
  bool Stalled(int64_t streamed, int64_t nowMs) {
    if (streamed != streamed_) Begin(streamed, nowMs);
    return nowMs - sinceMs_ >= kStallMs;
  }

 private:
  int64_t streamed_ = 0;
  int64_t sinceMs_ = 0;
};

class UpgradeEngine {
 public:
  UpgradeEngine(CommPort& port, Panel& panel, Pause pause);

  // The window's creation: start values and ImageText ("M" + the image).
  void FormCreate();
  // "Start!": opens the chosen port and sends the first reset command.
  void BitBtn1Click();
  // One tick of the wake-up: "|", and every 31st tick a hunt at the next speed.
  void Timer1Timer();
  // Received characters: the handshake, acknowledgements and error restarts.
  void VaComm1RxChar();
  // Transmit empty: the next character of the stream, or its end test.
  void VaComm1TxEmpty();
  // The exit guard: whether a request to close the window may go ahead.
  // During a stream without a confirmed exit it calls askExit (the modal
  // question, during which events go on) and always refuses; a Yes is
  // remembered in ExitPending, so the stream closes the window at its next
  // check point.
  bool FormClose(const std::function<bool()>& askExit);
  // The port's device has vanished: back to waking, port closed; the ticks
  // reopen it. Does nothing while no upgrade runs.
  void PortLost();

  EngineState State() const;
  // Characters of the image written so far, every stream counted: what a
  // stop that waits for a check point watches to see the stream go on.
  int64_t Streamed() const { return streamed_; }
  // Waiting for a vanished device to come back.
  bool Reopening() const { return reopening_; }

  UpgradeState S;
  std::string ImageText;

 private:
  void ResetCommand();  // lone CR, 100 ms, "RESET\r", at the speed in force
  // A reset command went out at `b` with no answer yet; says so once
  // every speed has had it twice.
  void Unanswered(Baud b);
  void Answered();
  void WaitDrained(int pollMs);
  void ErrorRestart();
  void TryReopen();
  bool HoldForAcks();

  CommPort& port_;
  Panel& panel_;
  Pause pause_;
  bool reopening_ = false;
  int64_t streamed_ = 0;
  bool starting_ = false;  // inside Start, between the open and Active
  // The stream waiting for acknowledgements, and the count it waits on.
  bool held_ = false;
  int32_t heldAtAcks_ = 0;
  // No acknowledgement came while held: the stream goes on without waiting
  // until the count moves on from this.
  bool ackWaitOff_ = false;
  int32_t offAtAcks_ = 0;
  // Reset commands since the wake-up began or the loader last answered, by
  // speed (Baud's order), characters heard meanwhile, and whether the
  // operator has been told.
  std::array<int, kBauds.size()> resetsUnanswered_{};
  int64_t heardWhileWaking_ = 0;
  bool noAnswerSaid_ = false;
};

}  // namespace molta
