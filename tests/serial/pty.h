// Test fixtures for the serial layer: a pseudo-terminal pair standing in for
// the KOLMEX's line, a folder of "port%d" symlinks for TVaComm's device-name
// template, and ways to run the Qt event loop without spinning.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace molta::test {

inline void EnsureApp() {
  static int argc = 1;
  static char name[] = "serial_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Runs the event loop until `done` holds or `ms` pass; returns `done()`.
inline bool RunUntil(const std::function<bool()>& done, int ms = 2000) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check;
  check.setInterval(1);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  check.start();
  loop.exec();
  return done();
}

// Runs the event loop for `ms`, sleeping in its poll when there is nothing
// to do (so the process CPU time shows only what the component costs).
inline void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

inline std::chrono::nanoseconds ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A pseudo-terminal pair. The slave is what TVaComm opens; the test plays
// the device on the master, whose tcgetattr shows the slave's settings.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_ = ptsname(master_);
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  termios Settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

  // Sends to the slave as the device would; false if not all went in 2 s.
  bool Send(std::string_view s) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!s.empty()) {
      const ssize_t n = write(master_, s.data(), s.size());
      if (n > 0) {
        s.remove_prefix(static_cast<std::size_t>(n));
      } else if (std::chrono::steady_clock::now() > end) {
        return false;
      } else {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
    return true;
  }

  // What the slave sent: waits for `n` characters (at most `ms`), or with
  // n == 0 takes whatever arrives within `ms`.
  std::string Receive(std::size_t n, int ms = 2000) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (n == 0 || out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // What the slave sent up to and including `last`, which a test writes
  // behind what it looks at: a barrier (at most `ms`).
  std::string ReceiveThrough(char last, int ms = 5000) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.find(last) == std::string::npos && std::chrono::steady_clock::now() < end)
      out += Receive(1, 100);
    return out;
  }

 private:
  int master_ = -1;
  std::string slave_;
};

// A temporary folder; Link() puts "port<n>" in it pointing at a device, so
// that a window given PortsAt(Template()) (ports_at.h) finds it as COM<n+1>.
class PortDir {
 public:
  PortDir() {
    char tmpl[] = "/tmp/molta-serial-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
  }
  ~PortDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PortDir(const PortDir&) = delete;
  PortDir& operator=(const PortDir&) = delete;

  std::string Template() const { return (dir_ / "port%d").string(); }
  std::string Path(int index) const { return (dir_ / ("port" + std::to_string(index))).string(); }
  std::string Link(int index, const std::string& target) const {
    const std::string p = Path(index);
    std::filesystem::create_symlink(target, p);
    return p;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace molta::test
