/*
 * Serves the station's read-only page over libmicrohttpd. Start builds the listening address and
 * the accepted host names, then starts a daemon whose request callback forwards to
 * PageServer::Answer. Answer refuses anything but a bodiless GET or HEAD sent to one of this
 * station's names. It then sends a compiled-in asset or the current JSON, or it opens an event
 * stream. Each stream is a heap Stream: Read fills it by waiting on the shared condition variable
 * until Publish raises the version, and Closed frees it. One mutex guards the JSON text, its
 * version, the stream count and the stopping flag.
 */
#include "page_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "page_assets.h"

namespace molta::station {
namespace {

// Lowers ASCII byte by byte, going through unsigned char so that bytes above 127 never reach
// tolower as negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Asset {
  const char* path;
  const char* type;
  std::string_view body;
};

// Paths match exactly, so "/index.html" gets 404. The table is built on the first request.
const Asset* Find(const std::string& path) {
  static const Asset assets[] = {
      {"/", "text/html; charset=utf-8", PageHtml()},
      {"/page.js", "text/javascript; charset=utf-8", PageScript()},
      {"/page.css", "text/css; charset=utf-8", PageStyle()},
  };
  for (const Asset& a : assets)
    if (path == a.path) return &a;
  return nullptr;
}

// Every answer's headers: nothing from elsewhere, no sniffing, no framing.
void Headers(MHD_Response* r, const char* type, const char* cache) {
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Content-Security-Policy",
                          "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                          "form-action 'none'");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
  // Assets are sent "no-cache", so they are revalidated each time; plain text, data and events are
  // sent "no-store".
  MHD_add_response_header(r, "Cache-Control", cache);
}

MHD_Result Text(MHD_Connection* c, unsigned status, const std::string& text,
                const char* allow = nullptr) {
  // MUST_COPY because `text` is gone once this returns. Once the response is queued, libmicrohttpd
  // holds its own reference, so destroying it here only drops ours.
  MHD_Response* r = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  Headers(r, "text/plain; charset=utf-8", "no-store");
  if (allow) MHD_add_response_header(r, "Allow", allow);
  // A 503 asks the client to come back after five seconds.
  if (status == MHD_HTTP_SERVICE_UNAVAILABLE) MHD_add_response_header(r, "Retry-After", "5");
  const MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

// "name:port" or "[v6]:port" into its parts; false when it is neither.
bool SplitHost(const std::string& host, std::string* name, int* port) {
  std::string rest;
  // A bracketed IPv6 name keeps its brackets, as names_ and LocalAddress hold it: "[::1]:9741"
  // gives "[::1]" and 9741.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    *name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    // Otherwise the first colon splits: "host:8080" gives "host" and ":8080", and a bare name
    // leaves nothing after it.
    const std::size_t colon = host.find(':');
    *name = host.substr(0, colon);
    rest = colon == std::string::npos ? "" : host.substr(colon);
  }
  // With no port the HTTP default 80 is assumed, so a Host without a port matches only a page
  // listening on 80.
  if (rest.empty()) {
    *port = 80;
    return !name->empty();
  }
  // At most five digits may follow the colon, so the port stays below 100000 and cannot overflow.
  // A lone ":" is refused, and so is "a:1:2" once the digit loop meets its second colon.
  if (rest.size() < 2 || rest.size() > 6 || rest.front() != ':') return false;
  *port = 0;
  for (const char c : rest.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    *port = *port * 10 + (c - '0');
  }
  return !name->empty();
}

// The address a connection came to, as a Host names it ("10.0.0.5", "[fe80::1]").
std::string LocalAddress(MHD_Connection* c) {
  // getsockname on the connection's own socket gives the local address it was accepted on, which
  // differs from one interface to the next.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return {};
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    return text;
  }
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
      return text;
    }
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string("[") + text + "]";
  }
  // Any other family, or a failed lookup, gives an empty name, which never equals a split name
  // because SplitHost refuses empty ones.
  return {};
}

// cls is the PageServer handed to MHD_start_daemon. The unnamed HTTP version and upload data are
// not used, and any nonzero result from Answer becomes MHD_YES.
MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char*, std::size_t* uploadSize, void** state) {
  return static_cast<PageServer*>(cls)->Answer(c, url, method, uploadSize, state) ? MHD_YES
                                                                                  : MHD_NO;
}

}  // namespace

// One event stream's state, created by Answer and freed through OnFree: the version last sent, the
// text being sent with the point reached in it, and whether the retry line is still due.
struct PageServer::Stream {
  PageServer* server = nullptr;
  // It starts at 0 while the server's version starts at 1, so the first Read sends the current
  // text at once.
  std::uint64_t sent = 0;
  std::string pending;
  std::size_t offset = 0;
  bool first = true;
};

namespace {
// libmicrohttpd's position argument is ignored, because Stream keeps its own offset.
ssize_t OnRead(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto* s = static_cast<PageServer::Stream*>(cls);
  return s->server->Read(s, buf, max);
}

// Each connection's socket keeps at most this much the client has not
// taken (the kernel doubles it): with the one text its stream holds, all a
// slow client costs; once it is full the client makes no progress and the
// connection's timeout closes it.
void OnSocket(void*, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
  // The buffer is set once, when the connection starts.
  if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  const int bytes = 32 * 1024;
  ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void OnFree(void* cls) {
  auto* s = static_cast<PageServer::Stream*>(cls);
  s->server->Closed(s);
}

}  // namespace

std::unique_ptr<PageServer> PageServer::Start(const PageAddress& address,
                                              std::vector<std::string> hosts, std::string* error,
                                              const Limits& limits) {
  std::unique_ptr<PageServer> s(new PageServer(limits));
  sockaddr_storage a{};
  const bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(static_cast<std::uint16_t>(address.port));
    ::inet_pton(AF_INET6, address.host.c_str(), &in->sin6_addr);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(address.port));
    ::inet_pton(AF_INET, address.host.c_str(), &in->sin_addr);
  }
  // These three names are always accepted; the host name, its first label and the configured
  // page-host names are added to them, all in lower case. Host "st1.plant.lan" adds both
  // "st1.plant.lan" and "st1". The list is complete before the daemon starts, since request
  // threads read names_ without the lock.
  s->names_ = {"localhost", "127.0.0.1", "[::1]"};
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so a truncated name stays
  // terminated.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
    s->names_.push_back(Lower(name));
    if (const char* dot = std::strchr(name, '.'))
      s->names_.push_back(Lower(std::string(name, static_cast<std::size_t>(dot - name))));
  }
  for (std::string& h : hosts) s->names_.push_back(Lower(h));
  // With one thread per connection, a stream's Read can block for the keep-alive interval without
  // holding up any other request.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  if (v6) flags |= MHD_USE_IPv6;
  // libmicrohttpd sets SO_REUSEADDR, so that a restarted station listens
  // again at once; never SO_REUSEPORT, which would let another process
  // share the port.
  errno = 0;
  s->daemon_ =
      MHD_start_daemon(flags, static_cast<std::uint16_t>(address.port), nullptr, nullptr,
                       &OnRequest, s.get(), MHD_OPTION_SOCK_ADDR, &a, MHD_OPTION_CONNECTION_LIMIT,
                       static_cast<unsigned>(limits.connections),
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(limits.memory),
                       MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.timeout),
                       MHD_OPTION_NOTIFY_CONNECTION, &OnSocket, nullptr, MHD_OPTION_END);
  // errno was cleared before the start, so a failure that leaves it at 0 is reported as
  // EADDRINUSE.
  if (!s->daemon_) {
    *error = address.Text() + ": cannot listen: " + std::strerror(errno ? errno : EADDRINUSE);
    return nullptr;
  }
  // With port 0 the system picks the port. It is read back so that HostIsOurs compares against the
  // real one.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  s->port_ = info ? info->port : address.port;
  return s;
}

// stopping_ is set and every waiter woken before the daemon stops. Each stream's Read then ends
// its stream at once, and MHD_stop_daemon does not sit out a keep-alive wait per connection.
PageServer::~PageServer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (daemon_) MHD_stop_daemon(daemon_);
}

// Text equal to the current one is dropped without raising the version, so streams send nothing
// for it. The waiters are woken only after the lock is released.
void PageServer::Publish(const std::string& json) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (json == json_) return;
    json_ = json;
    ++version_;
  }
  changed_.notify_all();
}

int PageServer::Streams() const {
  std::lock_guard<std::mutex> hold(lock_);
  return streams_;
}

bool PageServer::HostIsOurs(MHD_Connection* c, const std::string& host) const {
  std::string name;
  int port = 0;
  // The port must equal the listening one as well as the name being ours.
  if (!SplitHost(Lower(host), &name, &port) || port != port_) return false;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  return name == LocalAddress(c);
}

int PageServer::Answer(MHD_Connection* c, const char* url, const char* method,
                       std::size_t* uploadSize, void** state) {
  // Everything is decided on the headers, before any body is read.
  if (*state) {
    *uploadSize = 0;  // a body we never asked for: the answer is queued already
    // libmicrohttpd calls again for the same request when body data arrives. The first call set
    // `state`, which is how this case is told apart.
    return Text(c, MHD_HTTP_CONTENT_TOO_LARGE, "a request here has no body\n");
  }
  *state = this;
  const std::string m = method;
  if (m != "GET" && m != "HEAD")
    return Text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "the page is read-only: GET or HEAD\n",
                "GET, HEAD");
  const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
  // A request with no Host, as HTTP/1.0 allows, is refused too.
  if (!host || !HostIsOurs(c, host))
    return Text(c, MHD_HTTP_FORBIDDEN,
                "not this station's name: open the page by its address, or name this host in "
                "page-host (molta-station.conf(5))\n");
  // Only a declared length of exactly "0" passes. Any other length, or any Transfer-Encoding, gets
  // 413 before a byte of body is read.
  if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length") ||
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding")) {
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (!length || std::strcmp(length, "0") != 0)
      return Text(c, MHD_HTTP_CONTENT_TOO_LARGE, "a request here has no body\n");
  }
  const std::string path = url;
  if (const Asset* a = Find(path)) {
    // The asset text is static, so libmicrohttpd may point into it without copying.
    MHD_Response* r = MHD_create_response_from_buffer(
        a->body.size(), const_cast<char*>(a->body.data()), MHD_RESPMEM_PERSISTENT);
    Headers(r, a->type, "no-cache");
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
  }
  // The text is copied under the lock, so a Publish during the send cannot change what this answer
  // holds.
  if (path == "/data") {
    std::string json;
    {
      std::lock_guard<std::mutex> hold(lock_);
      json = json_;
    }
    MHD_Response* r =
        MHD_create_response_from_buffer(json.size(), json.data(), MHD_RESPMEM_MUST_COPY);
    Headers(r, "application/json", "no-store");
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
  }
  // The count is checked and raised under one lock, so no more than limits_.streams are ever open;
  // Closed lowers it again. Once stopping, no new stream is opened.
  if (path == "/events") {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (streams_ >= limits_.streams || stopping_)
        return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "too many pages open on this station; try again later\n");
      ++streams_;
    }
    auto* s = new Stream;
    s->server = this;
    MHD_Response* r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &OnRead, s, &OnFree);
    Headers(r, "text/event-stream", "no-store");
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
  }
  return Text(c, MHD_HTTP_NOT_FOUND, "not found: the page is at /\n");
}

// The text is refilled only once the last one has been handed out in full, so a partly sent event
// is finished before a newer one starts. The refill waits up to keepAliveMs for a version other
// than the one sent.
long PageServer::Read(Stream* s, char* buf, std::size_t max) {
  if (s->offset >= s->pending.size()) {
    s->pending.clear();
    s->offset = 0;
    std::unique_lock<std::mutex> hold(lock_);
    // Versions in between are skipped: a stream that last sent 3 and wakes at 7 sends only text 7.
    changed_.wait_for(hold, std::chrono::milliseconds(limits_.keepAliveMs),
                      [&] { return stopping_ || version_ != s->sent; });
    if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    // The retry line goes only before the first event, for example "retry: 2000\ndata: {...}\n\n".
    if (s->first) s->pending = "retry: 2000\n";
    s->first = false;
    if (version_ != s->sent) {
      s->pending += "data: " + json_ + "\n\n";
      s->sent = version_;
    } else {
      // A comment line, which EventSource ignores, keeps an idle stream moving: by default every
      // 15 s.
      s->pending += ": still here\n\n";
    }
  }
  // `max` may be smaller than the text; the rest goes on the next call.
  const std::size_t n = std::min(max, s->pending.size() - s->offset);
  std::memcpy(buf, s->pending.data() + s->offset, n);
  s->offset += n;
  return static_cast<long>(n);
}

// Runs from OnFree once libmicrohttpd frees the stream's response. It lowers the count under the
// lock and deletes the Stream, so `s` must not be used afterwards.
void PageServer::Closed(Stream* s) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    --streams_;
  }
  delete s;
}

}  // namespace molta::station
