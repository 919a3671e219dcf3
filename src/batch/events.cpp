/*
 * Gives each upgrade result its JSON word, and sums a tally's counts.
 */
#include "events.h"

#include <numeric>

namespace molta::batch {

const char* ResultName(Result r) {
  switch (r) {
    case Result::Ok:
      return "ok";
    case Result::Failed:
      return "failed";
    case Result::TimedOut:
      return "timeout";
    case Result::Unplugged:
      return "unplugged";
    case Result::Stopped:
      return "stopped";
  }
  // A value outside the enumerators is named as failed.
  return "failed";
}

int Tally::Total() const {
  return std::accumulate(count.begin(), count.end(), 0);
}

}  // namespace molta::batch
