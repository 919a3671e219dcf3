// One version story for both programs: the release, and the version the
// window's title keeps, with why they differ, on one line.
#pragma once

#include <string>

namespace molta {

// The version the window shows ("MOLTA - v. 1.3bp", "Version 1.3bp").
inline constexpr const char* kWindowVersion = "1.3bp";

// "molta 1.4 (MOLTA's release 1.4 for Linux; its window says ...)", for
// --version of `program` at `release`.
inline std::string VersionLine(const std::string& program, const std::string& release) {
  return program + " " + release + " (MOLTA's release " + release +
         " for Linux; its window says \"v. " + kWindowVersion +
         "\", the upgrade utility's own version, which operators' instructions quote)";
}

}  // namespace molta
