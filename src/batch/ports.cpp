#include "ports.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "arguments.h"
#include "comports.h"
#include "open_failure.h"
#include "vacomm.h"

namespace molta::batch {
namespace {

// "PORT: reason. Fix." on one line; the port named only where the reason
// does not start with it.
std::string OneLine(const std::string& port, std::string reason) {
  if (const auto cut = reason.find('\n'); cut != std::string::npos) reason.replace(cut, 1, ". ");
  return reason.starts_with(port + ":") ? reason : port + ": " + reason;
}

}  // namespace

std::string ResolvePorts(const std::vector<std::string>& ports, const std::string& root,
                         std::vector<PortTarget>* targets) {
  targets->clear();
  std::map<dev_t, std::string> seen;  // device number -> the name it was first given by
  std::optional<ComTable> com;
  for (const std::string& p : ports) {
    bool comLike = false;
    const std::optional<ComNumber> n = ComNumber::Parse(p, &comLike);
    if (comLike && !n) return p + ": COM ports are COM1 to COM8";
    if (p.empty()) return "an empty PORT";
    PortTarget t;
    t.port = p;
    try {
      if (n) {
        if (!com) com = LookUpComPorts(root);
        t.device = ResolveComPort(com->ports[static_cast<std::size_t>(n->Index())], root);
      } else {
        t.device = ResolvePath(p, root);
      }
    } catch (const SerialError& e) {
      // "open COM3: why" as "COM3: why".
      std::string why = e.what();
      if (const std::string head = "open " + e.device() + ": "; why.starts_with(head))
        why.erase(0, head.size());
      return p + ": " + why;
    }
    t.device.port = p;
    // What can be told without opening: the permissions, another program's
    // lock. Refused now, with the way out, rather than failed later.
    const std::string& open = t.device.open;
    if (::access(open.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM))
      return OneLine(
          p, OpenFailureReason("open " + open + ": " + std::strerror(errno), open, errno, n));
    if (!LockHolder(open).empty())
      return OneLine(p, OpenFailureReason("flock " + open + ": " + std::strerror(EWOULDBLOCK), open,
                                          EWOULDBLOCK, n));
    if (const auto it = seen.find(t.device.rdev); it != seen.end()) {
      if (it->second == p) return p + ": named twice";
      return p + ": the same port as " + it->second;
    }
    seen.emplace(t.device.rdev, p);
    targets->push_back(std::move(t));
  }
  return {};
}

}  // namespace molta::batch
