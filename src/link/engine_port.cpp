#include "engine_port.h"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "open_failure.h"

namespace molta {

void EnginePort::SetPortNum(int n) {
  if (comm_.Active()) throw SerialError("PortNum " + comm_.OpenedName() + ": port is open");
  const std::optional<ComNumber> number = ComNumber::Of(n);
  if (!number) throw SerialError("PortNum " + std::to_string(n) + ": not in 1..8");
  portNum_ = *number;
}

void EnginePort::Open() {
  try {
    if (comm_.Active())
      throw SerialError("open " + comm_.OpenedName() + ": port is already open", comm_.OpenedName(),
                        EBUSY);
    ResolvedDevice d = choose_(portNum_);
    comm_.Open(d.open, d.name, d.rdev);
    if (const std::string why = StillTheDevice(d, root_); !why.empty()) {
      comm_.Close();
      throw SerialError("open " + d.port + ": " + why, d.port, ENODEV);
    }
    chosen_ = std::move(d);
    waiting_.clear();
  } catch (const SerialError& e) {
    openError_ = {e.what(), e.device(), e.code()};
    if (onOpenFailed) onOpenFailed(openError_);
    throw;
  } catch (const std::exception& e) {
    openError_ = {e.what(), {}, 0};
    if (onOpenFailed) onOpenFailed(openError_);
    throw;
  }
  openError_ = {};
  if (onOpened) onOpened();
  Worked();
}

// A failed reopen says nothing (the loss was reported once) but what it
// waits for, when that changes; one that works makes the same failure after
// it news to the operator. Another device where the chosen one was is never
// opened, not even to look.
void EnginePort::Reopen() {
  FoundAgain found = FindAgain(chosen_, root_);
  const auto wait = [&](const std::string& waiting, int code) {
    if (waiting != waiting_) {
      waiting_ = waiting;
      if (onWaiting) onWaiting(waiting_);
    }
    throw SerialError("open " + chosen_.port + ": " + waiting, chosen_.port, code);
  };
  if (!found.device) wait(found.waiting, ENODEV);
  const ResolvedDevice& d = *found.device;
  // Found but not opened: the waiting text says why (who holds it, the
  // permission, another device after all).
  try {
    comm_.Open(d.open, d.name, d.rdev);
  } catch (const SerialError& e) {
    wait("waiting for " + d.label + "; " + ReopenRefusal(d.open, e.what(), e.code()), e.code());
  }
  if (const std::string why = StillTheDevice(d, root_); !why.empty()) {
    comm_.Close();
    wait("waiting for " + chosen_.label + "; " + why, ENODEV);
  }
  chosen_ = std::move(*found.device);
  waiting_.clear();
  openError_ = {};
  if (onOpened) onOpened();
  Worked();
}

void EnginePort::SetBaudrate(Baud b) {
  comm_.SetBaudrate(b);
}

std::string EnginePort::ReadAll() {
  std::string text = comm_.ReadAll();
  if (!text.empty()) Worked();
  return text;
}

void EnginePort::Worked() {
  muted_.clear();
  if (onWorked) onWorked();
}

bool EnginePort::Muted(const std::string& text) {
  if (std::find(muted_.begin(), muted_.end(), text) != muted_.end()) return true;
  muted_.push_back(text);
  return false;
}

EnginePort::Outcome EnginePort::Run(
    const std::function<void()>& handler,
    const std::function<void(const std::string& text, bool lost)>& report) {
  std::string error;
  bool raised = false;
  try {
    handler();
  } catch (const std::exception& e) {
    error = e.what();
    raised = true;
  }
  const bool lost = comm_.Lost();
  // A failure that repeats on every tick is reported once, not as an
  // endless pile of reports in front of the operator.
  if (lost && !raised) error = comm_.LostError();
  if ((raised || lost) && !Muted(error) && report) report(error, lost);
  // The transmit-empty of what a tick wrote comes in the tick's own
  // wake-up: an idle port wakes once a tick, not twice.
  if (!raised && !lost) comm_.HandOverDue();
  return lost ? Outcome::Lost : Outcome::Ran;
}

}  // namespace molta
