// The station's page: a read-only HTTP server (libmicrohttpd) that serves
// one page, its script and style (compiled in, page/), the board's data
// (board.h) and a stream of its changes (Server-Sent Events), and nothing
// else.
//
// How it works. libmicrohttpd runs a listening thread and one thread per
// connection; the station's main thread only ever calls Publish(), which
// swaps the text under a short lock and wakes the streams: it never waits
// on a client. Each stream sends the newest text it has not sent; one that
// cannot keep up skips to the newest, so a client holds at most one text
// and the socket's own buffer, and one that reads nothing makes no progress
// and is closed after the connection timeout. A stream is told to come back
// after two seconds ("retry:"), which a browser's EventSource does by
// itself, across a restart of the service too.
//
// Refused at once: a method but GET and HEAD (405), a path not served (404),
// a request with a body (413) or headers over the memory bound (431, by
// libmicrohttpd), a Host that is not the page's own (403: a page of another
// site cannot read this one through DNS rebinding), a stream past the bound
// (503). The page's own names: localhost, 127.0.0.1 and [::1], the address
// the request came to, the machine's host name and the configuration's
// page-host names, each with the page's port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rules.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace molta::station {

class PageServer {
 public:
  struct Limits {
    int streams = 16;         // event streams at once; more: 503
    int connections = 48;     // in all; more are closed by libmicrohttpd at once
    int memory = 16 * 1024;   // per connection, headers included
    int timeout = 30;         // seconds without progress before a connection is closed
    int keepAliveMs = 15000;  // a comment on an idle stream
  };
  // Listens; nullptr and `error` ("127.0.0.1:9741: Address already in use").
  static std::unique_ptr<PageServer> Start(const PageAddress& address,
                                           std::vector<std::string> hosts, std::string* error,
                                           const Limits& limits);
  static std::unique_ptr<PageServer> Start(const PageAddress& address,
                                           std::vector<std::string> hosts, std::string* error) {
    return Start(address, std::move(hosts), error, Limits{});
  }
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // The board's JSON text, now; never waits on a client.
  void Publish(const std::string& json);
  int Port() const { return port_; }
  int Streams() const;

  // libmicrohttpd's callbacks (page_server.cpp).
  struct Stream;
  int Answer(MHD_Connection* c, const char* url, const char* method, std::size_t* uploadSize,
             void** state);
  long Read(Stream* s, char* buf, std::size_t max);
  void Closed(Stream* s);

 private:
  PageServer(const Limits& limits) : limits_(limits) {}
  bool HostIsOurs(MHD_Connection* c, const std::string& host) const;

  Limits limits_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<int> port_{0};        // known once it listens (port 0: the system's choice)
  std::vector<std::string> names_;  // lower case, without the port; set before it listens

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string json_ = "{}";
  std::uint64_t version_ = 1;
  int streams_ = 0;
  bool stopping_ = false;
};

}  // namespace molta::station
