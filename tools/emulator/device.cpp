/*
 * Plays the KOLMEX one character at a time. Receive first lets a due reboot end, turns a character
 * read at a speed the device is not listening at into noise, then hands it to the handler for the
 * current mode. In the application it matches the reset command and reboots into the loader. The
 * loader waits for "|" and answers "#"; after an "M" it takes records of letters, answering each
 * good one with "#" and a bad one with "!". All output goes into the caller's Effects, and the
 * fault settings act only in the first attempt.
 */
#include "device.h"

#include <cstdio>
#include <string_view>

namespace kolmex::detail {
namespace {

constexpr std::string_view kResetCommand = "RESET\r";
constexpr int kLoaderSpeed = 2400;
// What a character heard at the wrong speed turns into: never a letter, "|",
// "M" or part of the reset command.
constexpr unsigned char kNoise = 0xFF;

std::string Hex(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

}  // namespace

Device::Device(const Options& o)
    : appSpeed_(o.appSpeed),
      bootDelay_(o.bootDelayMs),
      silent_(o.silent),
      echo_(o.echo),
      corruptLetter_(o.corruptLetter),
      dropAck_(o.dropAck),
      extraAck_(o.extraAck),
      muteAfter_(o.muteAfter),
      hangupAfter_(o.hangupAfter),
      stallAfter_(o.stallAfter),
      noiseAfter_(o.noiseAfter),
      babble_(o.babbleMs > 0) {}

// Rebooting and HungUp give 0, which Receive treats as deaf: every character then counts as
// unheard and becomes noise.
int Device::ListenSpeed() const {
  switch (mode_) {
    case Mode::Application:
      return appSpeed_;
    case Mode::LoaderWaiting:
    case Mode::LoaderReceiving:
      return kLoaderSpeed;
    case Mode::Rebooting:
    case Mode::HungUp:
      break;
  }
  return 0;
}

bool Device::Receive(unsigned char c, int speed, Clock::time_point t, Effects& fx) {
  // Advancing first means a character that arrives just after the boot delay already meets the
  // loader.
  Advance(t, fx);
  const bool heard = ListenSpeed() != 0 && speed == ListenSpeed();
  const unsigned char in = heard ? c : kNoise;
  switch (mode_) {
    case Mode::Application:
      InApplication(in, t, fx);
      break;
    case Mode::LoaderWaiting:
      if (in == '|') {
        fx.answer += '#';
        fx.notes.push_back("handshake");
        mode_ = Mode::LoaderReceiving;
        inAttempt_ = false;
        // The babble fault is asked for on the first handshake only, never on a later one.
        if (babble_ && !handshaken_) fx.startBabble = true;
        handshaken_ = true;
      }
      break;
    case Mode::LoaderReceiving:
      InLoader(in, fx);
      break;
    case Mode::Rebooting:
    case Mode::HungUp:
      break;
  }
  return heard;
}

void Device::Advance(Clock::time_point now, Effects& fx) {
  if (mode_ == Mode::Rebooting && now >= bootEnd_) {
    mode_ = Mode::LoaderWaiting;
    fx.notes.push_back("loader up, listening at 2400 bit/s");
  }
}

std::optional<Clock::time_point> Device::Deadline() const {
  if (mode_ == Mode::Rebooting) return bootEnd_;
  return std::nullopt;
}

void Device::InApplication(unsigned char c, Clock::time_point t, Effects& fx) {
  if (echo_) fx.answer += static_cast<char>(c);
  if (silent_) return;
  // Example: "RRESET\r" makes the second R fail against "E", but the line below restarts the match
  // at 1, so the command still completes.
  if (c == static_cast<unsigned char>(kResetCommand[resetMatch_])) {
    if (++resetMatch_ < kResetCommand.size()) return;
    resetMatch_ = 0;
    ++resets_;
    mode_ = Mode::Rebooting;
    bootEnd_ = t + bootDelay_;
    fx.notes.push_back("reset " + std::to_string(resets_) + " at " + std::to_string(appSpeed_) +
                       " bit/s, rebooting");
    return;
  }
  // "R" occurs only at the start of the command, so a failed match can only
  // restart at this character.
  resetMatch_ = c == static_cast<unsigned char>(kResetCommand[0]) ? 1 : 0;
}

void Device::InLoader(unsigned char c, Effects& fx) {
  if (inAttempt_) {
    Letter(c, fx);
    return;
  }
  // Before the "M" the loader only looks for it; "|" and anything else pass.
  if (c != 'M') return;
  ++attempt_;
  inAttempt_ = true;
  letters_ = 0;
  records_ = 0;
  part_ = Part::Length;
  image_.clear();
  // A muteAfter_ of 0 mutes from the M, so no record of the first attempt is acknowledged;
  // AfterLetters with letters_ at 0 fires the faults set for the M itself.
  muted_ = FaultsOn() && muteAfter_ == 0;
  fx.notes.push_back("attempt " + std::to_string(attempt_) + " started");
  AfterLetters(fx);
}

void Device::Letter(unsigned char c, Effects& fx) {
  ++letters_;
  const bool corrupt = FaultsOn() && letters_ == corruptLetter_;
  // Valid letters run from K to Z, values 0 to 15; letters_ counts every letter after the M, check
  // letters included, so corruptLetter_ can strike a check.
  if (corrupt || c < 'K' || c > 'Z') {
    Fail(corrupt ? "letter " + std::to_string(letters_) + " taken as corrupt"
                 : "letter " + std::to_string(letters_) + " is " + Hex(c),
         fx);
  } else {
    image_ += static_cast<char>(c);
    const int v = c - 'K';
    switch (part_) {
      case Part::Length:
        // A record is a length letter, that many data letters, then the check as high and low
        // nibble of the sum. Example: M (2), L (1), N (3) sum to 6, so the check is K (0) and Q
        // (6).
        length_ = left_ = sum_ = v;
        // A length of 0 has no data and is the end record that RecordGood closes the image on.
        part_ = v == 0 ? Part::CheckHigh : Part::Data;
        break;
      case Part::Data:
        sum_ += v;
        if (--left_ == 0) part_ = Part::CheckHigh;
        break;
      case Part::CheckHigh:
        checkHigh_ = v;
        part_ = Part::CheckLow;
        break;
      case Part::CheckLow:
        ++records_;
        part_ = Part::Length;
        if (checkHigh_ * 16 + v == sum_ % 256)
          RecordGood(fx);
        else
          Fail("record " + std::to_string(records_) + " has a wrong check", fx);
        break;
    }
  }
  AfterLetters(fx);
}

void Device::AfterLetters(Effects& fx) {
  // Once the device has hung up, no later fault fires.
  if (!FaultsOn() || mode_ == Mode::HungUp) return;
  const std::string where = letters_ == 0 ? "at the M" : "after letter " + std::to_string(letters_);
  if (letters_ == noiseAfter_) {
    // Line noise, not an answer: it goes out even from a muted device.
    fx.answer += '\0';
    fx.notes.push_back("noise byte sent " + where);
  }
  if (letters_ == stallAfter_) {
    fx.stall = true;
    fx.notes.push_back("stalling " + where);
  }
  if (letters_ == hangupAfter_) {
    mode_ = Mode::HungUp;
    fx.hangUp = true;
    fx.notes.push_back("hanging up " + where);
  }
}

void Device::RecordGood(Effects& fx) {
  std::string ack = "#";
  if (FaultsOn() && records_ == dropAck_) {
    ack.clear();
    fx.notes.push_back("record " + std::to_string(records_) + ": ack dropped");
  }
  // When both settings name the same record, the doubled ack wins over the dropped one.
  if (FaultsOn() && records_ == extraAck_) {
    ack = "##";
    fx.notes.push_back("record " + std::to_string(records_) + ": ack doubled");
  }
  Answer(ack, fx);
  // image_ holds every letter after the M, check letters included, so the stored length and CRC
  // cover those too.
  if (length_ == 0) {
    Answer("\r\nOK\r\n", fx);
    fx.images.push_back(Image{image_.size(), Emulator::Crc32(image_)});
    fx.notes.push_back("end record: image of " + std::to_string(image_.size()) +
                       " letters, back to the application");
    mode_ = Mode::Application;
    resetMatch_ = 0;
    inAttempt_ = false;
    muted_ = false;
    return;
  }
  // The mute starts only after this record's ack has gone out; a negative muteAfter_ never mutes.
  if (FaultsOn() && muteAfter_ >= 0 && records_ >= muteAfter_ && !muted_) {
    muted_ = true;
    fx.notes.push_back("muted after record " + std::to_string(records_));
  }
}

void Device::Fail(const std::string& why, Effects& fx) {
  Answer("!", fx);
  fx.notes.push_back(why + ": \"!\", loader waiting");
  // Back to waiting: a new attempt needs another "|" handshake and then an "M".
  mode_ = Mode::LoaderWaiting;
  inAttempt_ = false;
  muted_ = false;
}

void Device::Answer(const std::string& s, Effects& fx) {
  if (!muted_) fx.answer += s;
}

}  // namespace kolmex::detail
