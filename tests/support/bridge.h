// A network serial bridge between the program's port and a device: a
// pseudo-terminal the program opens, whose characters reach the device's
// line `oneWayMs` later, while the device's answers come back as late (a
// far link: cellular, another continent). What it holds in between is not
// bounded, as a TCP connection's buffers are not. It can also babble: from
// the program's first "|" on, it sends its own text to the program as fast
// as the program's side takes it, `times` times or for a while, on top of
// the device's answers (a device whose line picks up noise, or a loader
// gone mad).
//
// Plain POSIX and a thread of its own; the device's side is opened raw at
// the line's speed, so a device that reads at the line's pace (the
// emulator) keeps it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace molta::test {

struct BridgeOptions {
  int oneWayMs = 0;
  std::string babble;                      // sent from the program's first "|" on
  long babbleTimes = 0;                    // that many times; or
  std::chrono::milliseconds babbleFor{0};  // for that long
  // While it babbles, what the program writes reaches no device: the device
  // that babbles is not yet the loader that behaves afterwards.
  bool deafWhileBabbling = false;
};

class Bridge {
 public:
  using Clock = std::chrono::steady_clock;

  Bridge(const std::string& devicePath, BridgeOptions o) : o_(std::move(o)) {
    char name[64];
    if (::openpty(&program_, &programSlave_, name, nullptr, nullptr) != 0) return;
    ::fcntl(program_, F_SETFD, FD_CLOEXEC);
    ::fcntl(program_, F_SETFL, O_NONBLOCK);
    ::fcntl(programSlave_, F_SETFD, FD_CLOEXEC);
    termios raw{};
    ::tcgetattr(programSlave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(programSlave_, TCSANOW, &raw);
    device_ = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device_ < 0) return;
    ::tcgetattr(device_, &raw);
    ::cfmakeraw(&raw);
    ::cfsetspeed(&raw, B2400);
    ::tcsetattr(device_, TCSANOW, &raw);
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    path_ = name;
    thread_ = std::thread([this] { Run(); });
  }
  ~Bridge() {
    if (thread_.joinable()) {
      [[maybe_unused]] const ssize_t n = ::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : {program_, programSlave_, device_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The program's side; empty if the bridge could not be made.
  const std::string& Path() const { return path_; }

  // When the babble began and ended (the epoch while not yet).
  Clock::time_point BabbleBegan() const { return began_.load(); }
  Clock::time_point BabbleEnded() const { return ended_.load(); }
  // Characters the program has written so far.
  long FromProgram() const { return fromProgram_.load(); }

 private:
  struct Timed {
    Clock::time_point due;
    char c;
  };

  void Run() {
    std::deque<Timed> toDevice, toProgram;
    const auto delay = std::chrono::milliseconds(o_.oneWayMs);
    bool babbling = false;
    long babbleLeft = 0;  // characters, when counted
    Clock::time_point babbleUntil{};
    std::size_t babbleAt = 0;
    char buf[4096];
    for (;;) {
      const auto now = Clock::now();
      if (babbling && (o_.babbleTimes > 0 ? babbleLeft <= 0 : now >= babbleUntil)) {
        babbling = false;
        ended_ = now;
      }
      // What is due goes out, as far as each side takes it.
      const auto flush = [&](std::deque<Timed>& q, int fd) {
        while (!q.empty() && q.front().due <= now && ::write(fd, &q.front().c, 1) == 1)
          q.pop_front();
      };
      flush(toDevice, device_);
      flush(toProgram, program_);
      bool programFull = false;
      if (babbling) {
        // As fast as the program's side takes it, a block at a time.
        std::string block;
        while (block.size() < 1024) block += o_.babble[babbleAt++ % o_.babble.size()];
        std::size_t n = block.size();
        if (o_.babbleTimes > 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(babbleLeft));
        const ssize_t w = ::write(program_, block.data(), n);
        if (w > 0) {
          babbleLeft -= w;
          babbleAt -= block.size() - static_cast<std::size_t>(w);
        } else {
          programFull = true;
        }
      }
      int timeout = 100;
      for (const auto* q : {&toDevice, &toProgram})
        if (!q->empty())
          timeout = std::min<int>(
              timeout,
              static_cast<int>(std::max<long long>(
                  1, std::chrono::duration_cast<std::chrono::milliseconds>(q->front().due - now)
                         .count())));
      if (babbling && !programFull) timeout = 0;
      pollfd fds[3] = {{program_, static_cast<short>(POLLIN | (programFull ? POLLOUT : 0)), 0},
                       {device_, POLLIN, 0},
                       {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0) continue;
      if (fds[2].revents) return;
      const auto at = Clock::now();
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(program_, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '|' && !o_.babble.empty() && !begun_) {
            begun_ = true;
            babbling = true;
            babbleLeft = o_.babbleTimes * static_cast<long>(o_.babble.size());
            babbleUntil = at + o_.babbleFor;
            began_ = at;
          }
          if (!(babbling && o_.deafWhileBabbling)) toDevice.push_back({at + delay, buf[i]});
        }
        if (n > 0) fromProgram_ += n;
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(device_, buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) toProgram.push_back({at + delay, buf[i]});
      }
    }
  }

  BridgeOptions o_;
  int program_ = -1, programSlave_ = -1, device_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
  bool begun_ = false;
  std::atomic<Clock::time_point> began_{}, ended_{};
  std::atomic<long> fromProgram_{0};
  std::thread thread_;
};

}  // namespace molta::test
