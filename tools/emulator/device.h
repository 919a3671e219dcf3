// The KOLMEX itself, without any I/O: characters go in with the speed and the
// time they were read at; answers, finished images and requests for the line
// come out in Effects. The Emulator owns one and feeds it from its thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kolmex_emulator.h"

namespace kolmex::detail {

using Clock = std::chrono::steady_clock;

// What the device wants done after the characters fed so far.
struct Effects {
  std::string answer;              // to write to the line
  std::vector<std::string> notes;  // for the log
  std::vector<Image> images;       // completed images, in order
  bool hangUp = false;             // close the master now
  bool stall = false;              // stop reading now, for the stall time
  bool startBabble = false;        // the babble fault is due
  std::vector<Stream> streams;     // upload attempts that ended (the Emulator's)
};

class Device {
 public:
  explicit Device(const Options& o);

  // Plays one character read at `speed` bit/s at time t. Returns whether the
  // device heard it as sent: it listens at that speed and is not rebooting.
  bool Receive(unsigned char c, int speed, Clock::time_point t, Effects& fx);
  // Ends a reboot that is due by now.
  void Advance(Clock::time_point now, Effects& fx);
  // When Advance() next has something to do, if ever.
  std::optional<Clock::time_point> Deadline() const;
  // The line is gone: nothing more is played.
  void HangUp() { mode_ = Mode::HungUp; }

  Mode mode() const { return mode_; }
  int resets() const { return resets_; }
  // Upload attempts begun (each "M"), and whether one is under way.
  int attempt() const { return attempt_; }
  bool inAttempt() const { return inAttempt_; }

 private:
  enum class Part { Length, Data, CheckHigh, CheckLow };

  int ListenSpeed() const;
  void InApplication(unsigned char c, Clock::time_point t, Effects& fx);
  void InLoader(unsigned char c, Effects& fx);
  void Letter(unsigned char c, Effects& fx);
  void RecordGood(Effects& fx);
  void Fail(const std::string& why, Effects& fx);
  void Answer(const std::string& s, Effects& fx);
  // The faults due once letters_ letters after the "M" are read.
  void AfterLetters(Effects& fx);
  bool FaultsOn() const { return attempt_ == 1; }

  // Fault settings and speeds, copied: the device thread reads them unlocked.
  int appSpeed_;
  std::chrono::milliseconds bootDelay_;
  bool silent_, echo_;
  long corruptLetter_;
  int dropAck_, extraAck_, muteAfter_;
  long hangupAfter_;
  long stallAfter_, noiseAfter_;
  bool babble_;

  Mode mode_ = Mode::Application;
  int resets_ = 0;
  std::size_t resetMatch_ = 0;  // letters of the reset command matched so far
  Clock::time_point bootEnd_{};

  // The upload attempt in progress (attempt_ counts every "M" seen).
  int attempt_ = 0;
  bool inAttempt_ = false;  // past the "M"
  bool muted_ = false;
  bool handshaken_ = false;  // a handshake was ever given (for the babble fault)
  long letters_ = 0;
  int records_ = 0;
  Part part_ = Part::Length;
  int length_ = 0, left_ = 0, sum_ = 0, checkHigh_ = 0;
  std::string image_;
};

}  // namespace kolmex::detail
