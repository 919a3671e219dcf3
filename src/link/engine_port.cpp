#include "engine_port.h"

#include <algorithm>
#include <cerrno>
#include <exception>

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
  if (!found.device) {
    if (found.waiting != waiting_) {
      waiting_ = found.waiting;
      if (onWaiting) onWaiting(waiting_);
    }
    throw SerialError("open " + chosen_.port + ": " + found.waiting, chosen_.port, ENODEV);
  }
  comm_.Open(found.device->open, found.device->name, found.device->rdev);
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
  return lost ? Outcome::Lost : Outcome::Ran;
}

}  // namespace molta
