#include "engine_port.h"

#include <algorithm>
#include <exception>

namespace molta {

void EnginePort::Open() {
  try {
    comm_.Open();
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

// A failed reopen says nothing (the loss was reported once); one that works
// makes the same failure after it news to the operator.
void EnginePort::Reopen() {
  comm_.Reopen();
  openError_ = {};
  if (onOpened) onOpened();
  Worked();
}

void EnginePort::SetBaudrate(Baud b) {
  switch (b) {
    case Baud::br1200:
      comm_.SetBaudrate(br1200);
      return;
    case Baud::br2400:
      comm_.SetBaudrate(br2400);
      return;
    case Baud::br4800:
      comm_.SetBaudrate(br4800);
      return;
    case Baud::br9600:
      comm_.SetBaudrate(br9600);
      return;
  }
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
