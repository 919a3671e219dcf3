/*
 * Turns the station's configuration text into Rules and checks found adapters against them.
 * LoadRules reads the whole file and passes it to ParseRules. ParseRules splits it into numbered
 * lines and hands each key and value to AddRule. AddRule checks the value and appends it to one
 * rule list, or sends page values to ParsePageAddress. Rules::Matches then tests an adapter's
 * socket name, model and serial against the lists, and Describe spells them out for messages.
 * Every parser returns "" on success and a readable message otherwise.
 */
#include "rules.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace molta::station {
namespace {

// True as soon as one glob matches. An empty list gives false, so callers test for emptiness first
// to make an absent kind match everything.
bool AnyGlob(const std::vector<std::string>& globs, const std::string& text) {
  for (const std::string& g : globs)
    if (::fnmatch(g.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

// Lower-cases byte by byte. The unsigned cast keeps bytes above 127 from reaching tolower as
// negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Hex4(std::string_view s) {
  if (s.size() != 4) return false;
  for (const char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Strips only spaces, tabs and carriage returns, so a CRLF file parses like an LF one.
std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The "; " separator goes in only when out already has text. Models {"0525:a4a7", "0403:6001"} add
// "model 0525:a4a7 or 0403:6001"; an empty list adds nothing.
void Join(std::string* out, const char* kind, const std::vector<std::string>& values) {
  if (values.empty()) return;
  if (!out->empty()) *out += "; ";
  *out += kind;
  for (std::size_t i = 0; i < values.size(); ++i) *out += (i ? " or " : " ") + values[i];
}

}  // namespace

std::string PageAddress::Text() const {
  // IPv6 literals contain colons, so they are bracketed: host "::1" with port 9741 gives
  // "[::1]:9741".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string ParsePageAddress(const std::string& value, PageAddress* out) {
  PageAddress a;
  if (value == "off") {
    a.on = false;
    *out = a;
    return {};
  }
  const std::string example =
      " (off, ADDRESS:PORT or [IPV6]:PORT, e.g. 127.0.0.1:9741 or 0.0.0.0:9741)";
  std::string host;
  std::string port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find("]:");
    if (close == std::string::npos) return "page \"" + value + "\" is not an address" + example;
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    // Unbracketed, exactly one colon is allowed, so a bare IPv6 literal such as "::1:9741" is
    // refused. ":9741" has its colon at 0 and takes the loopback host.
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos || value.find(':') != colon)
      return "page \"" + value + "\" is not an address" + example;
    host = colon == 0 ? "127.0.0.1" : value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  in6_addr v6{};
  in_addr v4{};
  const bool isV6 = ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!isV6 && ::inet_pton(AF_INET, host.c_str(), &v4) != 1)
    return "page \"" + value + "\": \"" + host + "\" is not an IP address" + example;
  // The host is stored in inet_ntop's canonical form, so "::0001" is kept as "::1" and Loopback's
  // plain string compare still recognizes it.
  char canonical[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(isV6 ? AF_INET6 : AF_INET, isV6 ? static_cast<void*>(&v6) : &v4, canonical,
              sizeof canonical);
  a.host = canonical;
  a.port = 0;
  // At most five digits keeps the accumulated value below 100000 before the range check; "9741"
  // builds 9, 97, 974, 9741.
  if (port.empty() || port.size() > 5) return "page \"" + value + "\": no port" + example;
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return "page \"" + value + "\": \"" + port + "\" is not a port" + example;
    a.port = a.port * 10 + (c - '0');
  }
  // 0: a free port the system chooses, said in the journal (tests).
  if (a.port > 65535) return "page \"" + value + "\": port " + port + " is not 1 to 65535";
  *out = a;
  return {};
}

bool Rules::Matches(const SerialDevice& a) const {
  if (!sockets.empty() && !AnyGlob(sockets, a.socketIdentity)) return false;
  if (!models.empty()) {
    const std::string model = Lower(a.model);
    bool any = false;
    // Models compare exactly (not as globs) after lower-casing both sides, so "0525:A4A7" from the
    // device matches the stored "0525:a4a7".
    for (const std::string& m : models) any = any || m == model;
    if (!any) return false;
  }
  if (!serials.empty() && !AnyGlob(serials, a.serial)) return false;
  return true;
}

std::string Rules::Describe() const {
  std::string out;
  Join(&out, "socket", sockets);
  Join(&out, "model", models);
  Join(&out, "serial", serials);
  return out;
}

std::string AddRule(std::string_view key, std::string_view value, Rules* rules) {
  const std::string k(key), v(value);
  if (k != "socket" && k != "model" && k != "serial" && k != "page" && k != "page-host")
    return "unknown key \"" + k + "\" (socket, model, serial, page or page-host)";
  if (v.empty()) return k + " needs a value";
  // Whitespace or control characters anywhere reject the value. This is also why a trailing "#
  // note" on a rule line is an error.
  for (const char c : v)
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
      return k + " \"" + v + "\" is not one word (a comment goes on a line of its own)";
  if (k == "page") return ParsePageAddress(v, &rules->page);
  if (k == "page-host") {
    for (const char ch : v)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '.')
        return "page-host \"" + v + "\" is not a host name (letters, digits, '-' and '.')";
    rules->pageHosts.push_back(v);
    return {};
  }
  if (k == "socket") {
    if (v.find('/') != std::string::npos)
      return "socket \"" + v +
             "\" has a folder: give the /dev/serial/by-path name alone, e.g. "
             "pci-0000:00:1d.0-usb-0:1.*";
    rules->sockets.push_back(v);
  } else if (k == "model") {
    const std::size_t colon = v.find(':');
    // The split is at the first colon: "0525:A4A7" passes and is stored lower-cased, while
    // "0525:a4a7:1" fails because its second part has six characters.
    if (colon == std::string::npos || !Hex4(std::string_view(v).substr(0, colon)) ||
        !Hex4(std::string_view(v).substr(colon + 1)))
      return "model \"" + v + "\" is not VID:PID (four hex digits each, e.g. 0525:a4a7)";
    rules->models.push_back(Lower(v));
  } else {
    rules->serials.push_back(v);
  }
  return {};
}

std::string ParseRules(std::string_view text, const std::string& file, Rules* rules) {
  // Changes are made to a copy and committed only after the last line, so an error anywhere leaves
  // `rules` untouched.
  Rules added = *rules;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // A final newline leaves text empty and ends the loop, so no phantom empty line is counted.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines are counted too, so the number in "FILE:LINE:" is the line an editor
    // shows.
    ++number;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    if (line.find('\0') != std::string_view::npos) return where + "a NUL byte";
    // The key is whatever precedes the first '='. Both sides are trimmed, so "model=0525:a4a7" and
    // "model = 0525:a4a7" are the same.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return where + "expected \"key = value\" (socket, model or serial), not \"" +
             std::string(line) + "\"";
    const std::string_view key = Trim(line.substr(0, eq));
    if (key.empty()) return where + "no key before \"=\"";
    if (const std::string why = AddRule(key, Trim(line.substr(eq + 1)), &added); !why.empty())
      return where + why;
  }
  *rules = std::move(added);
  return {};
}

std::string LoadRules(const std::string& file, Rules* rules) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return file + ": cannot read it: " + std::strerror(errno);
  std::ostringstream text;
  text << in.rdbuf();
  // bad() catches a failure while reading. An empty file reaches ParseRules as "" and yields
  // success with no rule added.
  if (in.bad()) return file + ": cannot read it: " + std::strerror(errno);
  return ParseRules(text.str(), file, rules);
}

}  // namespace molta::station
