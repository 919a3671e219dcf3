// Which USB serial adapters are the station's: the rules of
// /etc/molta/station.conf (molta-station) and of molta-batch --watch's
// --config, --socket, --model and --serial.
//
// How it works. A rule is one of three kinds:
//   socket = GLOB     the socket's /dev/serial/by-path name, without the
//                     folder ("pci-0000:00:1d.0-usb-0:1.*"), an fnmatch glob
//   model  = VID:PID  the adapter's USB vendor and product ids ("0525:a4a7")
//   serial = GLOB     the adapter's USB serial number as it gives it
// An adapter is the station's when, for each kind that has at least one
// rule, it matches one rule of that kind: AND across kinds, OR within one.
// With no rule at all every adapter matches (molta-batch's desk use); the
// station refuses to start without one. Matching reads only what the
// machine's look (machine.h) found: nothing is opened.
//
// The file: one "key = value" a line, "#" comment lines and blank lines; a
// value is one word. An error names the file and the line and what is
// wrong, and nothing of a file with an error is taken. Plain C++; no Qt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "machine.h"

namespace molta::station {

// The page's address (page = ...; page_server.h).
struct PageAddress {
  bool on = true;
  std::string host = "127.0.0.1";  // an IPv4 or IPv6 literal; "0.0.0.0" or "::": every address
  int port = 9741;
  bool Loopback() const { return host == "127.0.0.1" || host == "::1"; }
  std::string Text() const;  // "127.0.0.1:9741", "[::1]:9741"
};

// "off", "ADDRESS:PORT" or "[IPV6]:PORT", or ":PORT" (the loopback
// address); "" or what is wrong.
std::string ParsePageAddress(const std::string& value, PageAddress* out);

struct Rules {
  std::vector<std::string> sockets;  // globs
  std::vector<std::string> models;   // "0525:a4a7", lower case
  std::vector<std::string> serials;  // globs

  // The station's page (molta-station only; molta-batch --config reads
  // and ignores them): page = ADDRESS:PORT or off, page-host = NAME.
  PageAddress page;
  std::vector<std::string> pageHosts;

  bool Empty() const { return sockets.empty() && models.empty() && serials.empty(); }
  bool Matches(const SerialDevice& adapter) const;
  // "socket pci-0000:00:1d.0-usb-0:1.*; model 0525:a4a7 or 0403:6001".
  std::string Describe() const;
};

// Adds one rule; "" or what is wrong with it ("model \"x\" is not ...").
std::string AddRule(std::string_view key, std::string_view value, Rules* rules);

// Adds the rules of a configuration's text, read from `file` (named in the
// errors). "" or "FILE:LINE: what is wrong"; on an error `rules` is as it was.
std::string ParseRules(std::string_view text, const std::string& file, Rules* rules);

// The same, from the file itself ("FILE: cannot read it: why").
std::string LoadRules(const std::string& file, Rules* rules);

}  // namespace molta::station
