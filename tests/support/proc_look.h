// What /proc shows of a process, as the soak and the benchmarks measure it
// from outside: how many entries a folder has (/proc/PID/fd, /task) and a
// figure in kB of /proc/PID/status.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace molta::test {

inline int ProcEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// `key` as the file writes it ("VmRSS:"); -1 when it is not there.
inline long ProcStatusKb(const std::string& proc, const char* key) {
  std::ifstream in(proc + "/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = status.find(key);
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key));
}

}  // namespace molta::test
