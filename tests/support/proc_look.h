// What /proc shows of a process, as the soak and the benchmarks measure it
// from outside: how many entries a folder has (/proc/PID/fd, /task), a
// figure in kB of /proc/PID/status, and where a process that does not
// answer stands (for a failed test's report).
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

// Each thread of `pid` (its name, state and the kernel function it sleeps
// in), then each process it started, the same way, one level down: what a
// program that shows nothing is waiting for.
inline std::string WhereItStands(int pid, int depth = 0) {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
  };
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ostringstream out;
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  std::string cmd = read(proc + "/cmdline");
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  out << indent << "process " << pid << " (" << (cmd.empty() ? "gone" : cmd) << ")\n";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string task = it->path().string();
    const std::string stat = read(task + "/stat");
    const auto close = stat.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out << indent << "  thread " << it->path().filename().string() << " " << read(task + "/comm")
        << " " << state << " in " << read(task + "/wchan") << "\n";
  }
  if (depth > 0) return out.str();
  for (const std::string& child : [&] {
         std::istringstream ids(read(proc + "/task/" + std::to_string(pid) + "/children"));
         std::vector<std::string> all;
         for (std::string id; ids >> id;) all.push_back(id);
         return all;
       }())
    out << WhereItStands(std::atoi(child.c_str()), depth + 1);
  return out.str();
}

}  // namespace molta::test
