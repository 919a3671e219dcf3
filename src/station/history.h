// molta-batch --history: the station's record as a table for a person, as
// JSON (one object a line) or as CSV (RFC 4180, a header line first) for
// the line's own tools.
#pragma once

#include <string>
#include <vector>

#include "record.h"

namespace molta::station {

enum class HistoryForm { Plain, Json, Csv };

std::string FormatHistory(const std::vector<Upgrade>& rows, HistoryForm form);

// Whether `day` is a date "YYYY-MM-DD" that exists.
bool IsDay(const std::string& day);

}  // namespace molta::station
