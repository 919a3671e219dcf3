// The station's page server: what it refuses, each at once; a client that
// reads nothing neither holds the station nor stays; and the loading beside
// such a client goes at its pace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTimer>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "batch_rig.h"
#include "fake_root.h"
#include "page_server.h"
#include "record.h"
#include "station.h"

namespace molta::test {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = batch::Event::Kind;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A connection to the page on the loopback address; -1 when it cannot be made.
int Connect(int port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` until `enough` is in it, the peer closes, or ten
// seconds pass.
std::string ReadUntil(int fd, const std::string& enough) {
  std::string got;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && (enough.empty() || got.find(enough) == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

struct Answer {
  int status = 0;
  std::string text;
  double seconds = 0;
};

// One request, as written, and the answer's status line.
Answer Ask(int port, const std::string& request) {
  Answer a;
  const auto start = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return a;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  a.text = ReadUntil(fd, "\r\n\r\n");
  a.seconds = Since(start);
  ::close(fd);
  if (a.text.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(a.text.substr(9, 3));
  return a;
}

std::string Get(const std::string& path, const std::string& host, const std::string& more = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
}

std::unique_ptr<station::PageServer> Serve(const station::PageServer::Limits& limits = {}) {
  station::PageAddress a;
  EXPECT_EQ(station::ParsePageAddress("127.0.0.1:0", &a), "");
  std::string why;
  auto s = station::PageServer::Start(a, {"station-7.line"}, &why, limits);
  EXPECT_TRUE(s) << why;
  if (s) s->Publish("{\"sockets\":[]}");
  return s;
}

// Each request the page does not serve is refused with its own status, at
// once; its own names are answered.
TEST(PageServer, RefusesWhatItDoesNotServeAtOnce) {
  auto server = Serve();
  ASSERT_TRUE(server);
  const int port = server->Port();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"the page", Get("/", own), 200},
      {"its script", Get("/page.js", own), 200},
      {"its data", Get("/data", own), 200},
      {"by localhost", Get("/", "localhost:" + std::to_string(port)), 200},
      {"by [::1]", Get("/", "[::1]:" + std::to_string(port)), 200},
      {"by a configured name", Get("/", "Station-7.LINE:" + std::to_string(port)), 200},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 200},
      {"a foreign Host (DNS rebinding)", Get("/data", "evil.example:" + std::to_string(port)), 403},
      {"its address on another port", Get("/data", "127.0.0.1:1"), 403},
      {"its address without the port", Get("/data", "127.0.0.1"), 403},
      {"no Host (HTTP/1.0)", "GET /data HTTP/1.0\r\n\r\n", 403},
      {"an unknown path", Get("/etc/passwd", own), 404},
      {"a path beside the page", Get("/index.html", own), 404},
      {"POST", "POST /data HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"DELETE", "DELETE / HTTP/1.1\r\nHost: " + own + "\r\n\r\n", 405},
      {"a GET with a body", Get("/", own, "Content-Length: 5\r\n") + "hello", 413},
      {"a GET with a chunked body", Get("/", own, "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n",
       413},
      {"headers over the bound", Get("/", own, "X-Big: " + std::string(40000, 'a') + "\r\n"), 431},
  };
  for (const auto& c : cases) {
    const Answer a = Ask(port, c.request);
    std::printf("%-32s %d in %.3f s\n", c.what, a.status, a.seconds);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.text;
    EXPECT_LT(a.seconds, 5.0) << c.what;  // at once: never a client's timeout
    if (a.status == 200) {
      EXPECT_NE(a.text.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
      EXPECT_NE(a.text.find("X-Content-Type-Options: nosniff"), std::string::npos);
    }
  }
}

// Past the bound of streams the next is answered 503 at once; one that
// closes makes room again.
TEST(PageServer, BoundsItsStreams) {
  station::PageServer::Limits limits;
  limits.streams = 3;
  limits.keepAliveMs = 200;  // a closed stream is seen at its next write
  auto server = Serve(limits);
  ASSERT_TRUE(server);
  const int port = server->Port();
  const std::string events = Get("/events", "localhost:" + std::to_string(port));
  std::vector<int> open;
  for (int i = 0; i < limits.streams; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
    const std::string got = ReadUntil(fd, "data: ");
    EXPECT_NE(got.find("retry: 2000\ndata: {\"sockets\":[]}\n\n"), std::string::npos) << got;
    open.push_back(fd);
  }
  const Answer refused = Ask(port, events);
  std::printf("stream %d: %d in %.3f s\n", limits.streams + 1, refused.status, refused.seconds);
  EXPECT_EQ(refused.status, 503) << refused.text;
  EXPECT_LT(refused.seconds, 5.0);
  EXPECT_EQ(Ask(port, Get("/", "localhost:" + std::to_string(port))).status, 200);

  // A change reaches every stream.
  server->Publish("{\"sockets\":[1]}");
  for (const int fd : open)
    EXPECT_NE(ReadUntil(fd, "[1]").find("data: {\"sockets\":[1]}\n\n"), std::string::npos);
  ::close(open.back());
  open.pop_back();
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (server->Streams() >= limits.streams && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int fd = Connect(port);
  ::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
  EXPECT_NE(ReadUntil(fd, "data: ").find("200 OK"), std::string::npos);
  ::close(fd);
  for (const int f : open) ::close(f);
}

// A client that opens the stream and reads nothing: publishing never waits
// on it, however much it has not taken, and it is closed once it has made
// no progress for the connection's timeout.
TEST(PageServer, AClientThatReadsNothingNeitherHoldsThePublisherNorStays) {
  station::PageServer::Limits limits;
  limits.timeout = 1;
  limits.keepAliveMs = 200;
  auto server = Serve(limits);
  ASSERT_TRUE(server);
  const int port = server->Port();
  const int fd = Connect(port, 1024);
  ASSERT_GE(fd, 0);
  const std::string events = Get("/events", "localhost:" + std::to_string(port));
  ::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (server->Streams() == 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->Streams(), 1);

  // New texts, far more than the socket's buffers hold, until it is closed.
  double slowest = 0;
  int published = 0;
  const auto start = Clock::now();
  while (server->Streams() > 0 && Since(start) < 20) {
    const auto t = Clock::now();
    server->Publish("{\"n\":" + std::to_string(published++) + ",\"pad\":\"" +
                    std::string(16 * 1024, 'x') + "\"}");
    slowest = std::max(slowest, Since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf(
      "%d texts of 16 KiB published, the slowest in %.6f s; the client that reads "
      "nothing closed after %.2f s (timeout %d s)\n",
      published, slowest, Since(start), limits.timeout);
  EXPECT_LT(slowest, 0.5);
  EXPECT_EQ(server->Streams(), 0);
  ::close(fd);
}

// The station with its page: a tile per configured socket, the loaded one
// "Upgrade OK" on the page's data; beside clients that open the stream and
// read nothing, the stream takes as long as without them (figures printed;
// only a generous bound asserted).
struct Loaded {
  double streamSeconds = -1;
  std::string data;  // the page's data once the upgrade is over
};

Loaded LoadOne(int readerless) {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &hup, &before);
  Devices devices;
  FakeRoot root;
  const std::string config = root.Path("station.conf");
  const std::string db = root.Path("station.db");
  std::ofstream(config) << "socket = pci-0000:00:14.0-usb-0:1:1.0-port0\n"
                           "socket = pci-0000:00:14.0-usb-0:2:1.0-port0\n"
                           "page = 127.0.0.1:0\n";
  kolmex::Options paced = QuickDevice();
  paced.pace = 230400;
  paced.readAhead = 16;
  kolmex::Emulator& board = devices.Add(paced, "/dev/ttyUSB0");
  root.Adapter("ttyUSB0", board.SlavePath(), "usb-0:1:1.0", "FT232R USB UART", "KOLMEX0001");

  Loaded out;
  int port = 0;
  std::vector<int> clients;
  std::FILE* err = std::tmpfile();
  station::StationOptions o;
  o.config = config;
  o.database = db;
  o.root = root.Root();
  o.err = err;
  o.onPage = [&](int p) {
    port = p;
    const std::string events = Get("/events", "localhost:" + std::to_string(p));
    for (int i = 0; i < readerless; ++i) {
      const int fd = Connect(p, 1024);
      if (fd >= 0) ::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
  };
  o.tune = [&](batch::Options& b) {
    b.keepPace = false;
    b.beforePause = devices.CatchUp();
    b.onEvent = [&](const batch::Event& e) {
      if (e.kind != Kind::Done) return;
      QTimer::singleShot(600, [&] {
        const int fd = Connect(port);
        const std::string ask = Get("/data", "localhost:" + std::to_string(port));
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        out.data = ReadUntil(fd, "");
        ::close(fd);
        CtrlC();
      });
    };
  };
  QTimer::singleShot(240000 * kSlow, [] { CtrlC(), CtrlC(); });
  EXPECT_EQ(station::RunStation(o), 0);
  std::fclose(err);
  for (const int fd : clients) ::close(fd);
  std::string why;
  auto record = station::Record::Open(db, station::Record::Mode::ReadOnly, &why);
  if (record && !record->List().empty()) out.streamSeconds = record->List().front().streamSeconds;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return out;
}

TEST(StationPage, ShowsItsSocketsAndLoadsAsFastBesideClientsThatReadNothing) {
  const Loaded alone = LoadOne(0);
  const Loaded beside = LoadOne(8);
  const double line = 57600.0 * 10 / 230400;  // the image's letters at the line's pace
  std::printf(
      "stream alone %.2f s (line %.0f%% busy), beside 8 clients that read nothing "
      "%.2f s (%.0f%%)\n",
      alone.streamSeconds, 100 * line / alone.streamSeconds, beside.streamSeconds,
      100 * line / beside.streamSeconds);
  ASSERT_GT(alone.streamSeconds, 0);
  ASSERT_GT(beside.streamSeconds, 0);
  EXPECT_LT(beside.streamSeconds, 2 * alone.streamSeconds + 1);
  for (const Loaded& l : {alone, beside}) {
    EXPECT_NE(l.data.find("\"socket\":\"pci-0000:00:14.0-usb-0:1:1.0-port0\",\"state\":\"done\","
                          "\"status\":\"Upgrade OK\""),
              std::string::npos)
        << l.data;
    EXPECT_NE(l.data.find("\"socket\":\"pci-0000:00:14.0-usb-0:2:1.0-port0\",\"state\":\"empty\""),
              std::string::npos)
        << l.data;
    EXPECT_NE(l.data.find("\"today\":{\"failed\":0,\"ok\":1"), std::string::npos) << l.data;
  }
}

}  // namespace
}  // namespace molta::test
