// A thread that runs one engine on one port: one upgrade of one device.
//
// How it works. Start() starts the thread; everything the upgrade uses (the
// TVaComm with its notifier and timer, Timer1, the timeout, the engine) is
// made on that thread and dies there, inside its own event loop, and is fed
// the port's events exactly as the window feeds its own. The thread reports
// to the main thread by posting Events to the Outbox; its last post is Done,
// made after its port is closed, and after it the thread touches nothing
// shared. The main thread asks it to stop with Stop(), which sets an atomic
// and wakes the thread through its eventfd, also inside an engine pause.
//
// With `retryOpen` (--watch), an open refused for a reason that passes (the
// permissions udev is still setting, another program probing the adapter)
// is tried again with a growing back-off, for a while, and said once.
//
// PortThread is made, started, stopped, joined and destroyed on the main
// thread.
#pragma once

#include <QThread>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device.h"
#include "events.h"

namespace molta::batch {

using Clock = std::chrono::steady_clock;

// What the port threads tell the main thread: a locked queue, and an eventfd that
// wakes the main thread's notifier.
class Outbox {
 public:
  Outbox();
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void Post(int thread, Event e);
  struct Item {
    int thread;  // the PortThread's id
    Event event;
  };
  // Everything posted so far (main thread).
  std::deque<Item> Take();
  int fd() const { return fd_; }

 private:
  std::mutex lock_;
  std::deque<Item> items_;
  int fd_ = -1;
};

class PortThread {
 public:
  struct Config {
    int id = 0;
    std::string port;        // as named
    std::string device;      // as shown
    ResolvedDevice target;   // what is opened, and reached again after a hang-up
    std::string root = "/";  // where devices are looked for again
    bool keepPace = true;
    bool watch = false;      // a vanished device ends the upgrade (Unplugged)
    bool retryOpen = false;  // an open refused for a passing reason is tried again
    double timeoutSeconds = 0;
    std::function<void(const std::string& port, int ms)> beforePause;
  };

  PortThread(Config config, Outbox& outbox);
  ~PortThread();  // joins the thread
  PortThread(const PortThread&) = delete;
  PortThread& operator=(const PortThread&) = delete;

  void Start();
  enum class StopHow { AtCheckPoint = 1, Now = 2, Unplugged = 3 };
  void Stop(StopHow how);
  void Join();

  const Config& Configured() const { return config_; }
  // Acknowledgements in the current stream, for a live display.
  int Acks() const { return acks_.load(std::memory_order_relaxed); }
  // When this upgrade began, and when its current stream began (its
  // "Sending data..."), for the elapsed time and the estimate.
  Clock::time_point StartedAt() const { return startedAt_; }
  Clock::time_point StreamAt() const {
    return Clock::time_point(Clock::duration(streamAt_.load(std::memory_order_relaxed)));
  }

 private:
  class Thread : public QThread {
   public:
    explicit Thread(PortThread& owner) : owner_(owner) {}
    void run() override;

   private:
    PortThread& owner_;
  };
  friend class PortUpgrade;

  const Config config_;
  Outbox& outbox_;
  const Clock::time_point startedAt_ = Clock::now();
  std::atomic<int> acks_{0};  // in the current stream; 0 between streams
  std::atomic<Clock::rep> streamAt_{0};
  std::atomic<int> stop_{0};  // a StopHow, 0 while none
  int wakeFd_ = -1;           // eventfd: a stop was asked for
  std::unique_ptr<Thread> thread_;
  bool joined_ = false;
  // Set by the thread as its last act, read by Join after the wait: the
  // ordering QThread::wait gives, in a form ThreadSanitizer can follow
  // (it cannot see inside Qt).
  std::atomic<bool> ended_{false};
};

}  // namespace molta::batch
