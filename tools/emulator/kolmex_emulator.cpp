#include "kolmex_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "device.h"

namespace kolmex {
namespace {

using detail::Clock;

// Answers the line has not taken yet are kept up to this much; beyond it
// (nobody reading the port) new answers are dropped, as a full UART would.
constexpr std::size_t kPendingMax = 1 << 20;
constexpr std::size_t kBabbleChunk = 4096;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int BitsPerSecond(speed_t s) {
  switch (s) {
    case B50:
      return 50;
    case B75:
      return 75;
    case B110:
      return 110;
    case B134:
      return 134;
    case B150:
      return 150;
    case B200:
      return 200;
    case B300:
      return 300;
    case B600:
      return 600;
    case B1200:
      return 1200;
    case B1800:
      return 1800;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return -1;
  }
}

// The speed in force on the slave, as MOLTA set it (tcgetattr on the master
// reads the slave's settings); -1 if not a standard one.
int SlaveSpeed(int master) {
  termios tio{};
  return ::tcgetattr(master, &tio) == 0 ? BitsPerSecond(::cfgetospeed(&tio)) : -1;
}

// While paced reading waits for its schedule it still looks this often for
// characters that arrived, so each is tagged with the speed it was written
// at: MOLTA holds a speed for 50 ms after its last write.
constexpr auto kLookEvery = std::chrono::milliseconds(5);

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Application:
      return "application";
    case Mode::Rebooting:
      return "rebooting";
    case Mode::LoaderWaiting:
      return "loader waiting";
    case Mode::LoaderReceiving:
      return "loader receiving";
    case Mode::HungUp:
      return "hung up";
  }
  return "?";
}

std::uint32_t Emulator::Crc32(std::string_view data) {
  static constexpr auto kTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Everything the device thread and the callers share, under one mutex. The
// device thread holds it while it plays a chunk and hands the answers to the
// line, so a caller woken by the condition sees both done.
struct Emulator::Shared {
  explicit Shared(const Options& o) : device(o) {}

  mutable std::mutex m;
  mutable std::condition_variable cv;
  detail::Device device;
  bool stop = false;
  bool hangUpRequested = false;
  bool lineClosed = false;
  std::optional<std::chrono::milliseconds> babbleRequest;
  std::deque<Rx> received;
  std::size_t receivedCount = 0;
  std::string sent;
  int images = 0;
  std::optional<Image> lastImage;
  std::thread::id deviceThread;
};

Emulator::Emulator(Options o) : options_(std::move(o)) {
  switch (options_.appSpeed) {
    case 1200:
    case 2400:
    case 4800:
    case 9600:
      break;
    default:
      throw std::invalid_argument("application speed must be 1200, 2400, 4800 or 9600, not " +
                                  std::to_string(options_.appSpeed));
  }
  if (options_.bootDelayMs < 0) throw std::invalid_argument("boot delay must not be negative");
  if (options_.stallMs < 0) throw std::invalid_argument("stall time must not be negative");
  if (options_.pace < -1)
    throw std::invalid_argument("pace must be -1, 0 or a line speed in bit/s, not " +
                                std::to_string(options_.pace));

  try {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) ThrowErrno("posix_openpt");
    if (::grantpt(master_) != 0) ThrowErrno("grantpt");
    if (::unlockpt(master_) != 0) ThrowErrno("unlockpt");
    char name[PATH_MAX];
    if (const int e = ::ptsname_r(master_, name, sizeof name); e != 0) {
      errno = e;
      ThrowErrno("ptsname_r");
    }
    slavePath_ = name;
    // Our own slave descriptor keeps the line up while MOLTA has the port
    // closed; it is never read. Raw, so the line discipline echoes nothing.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) ThrowErrno("open " + slavePath_);
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) ThrowErrno("tcgetattr " + slavePath_);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0) ThrowErrno("tcsetattr " + slavePath_);
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) ThrowErrno("fcntl");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) ThrowErrno("eventfd");
    // MOLTA marks its port exclusive (TIOCEXCL). A real port forgets that at
    // its last close, but ours never closes while we hold the slave, so
    // without root MOLTA could not open it a second time. We clear the mark
    // whenever a descriptor of the slave is closed. Best effort: without
    // inotify, only root can reopen.
    closes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (closes_ >= 0 && ::inotify_add_watch(closes_, name, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
      CloseFd(closes_);
    shared_ = std::make_unique<Shared>(options_);
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    CloseFd(closes_);
    CloseFd(wake_);
    CloseFd(slave_);
    CloseFd(master_);
    throw;
  }
}

Emulator::~Emulator() {
  {
    std::lock_guard lk(shared_->m);
    shared_->stop = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  CloseFd(closes_);
  CloseFd(wake_);
  CloseFd(slave_);
  CloseFd(master_);
}

Mode Emulator::CurrentMode() const {
  std::lock_guard lk(shared_->m);
  return shared_->device.mode();
}

bool Emulator::WaitForMode(Mode m, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(shared_->m);
  return shared_->cv.wait_for(lk, timeout, [&] { return shared_->device.mode() == m; });
}

int Emulator::CompletedImages() const {
  std::lock_guard lk(shared_->m);
  return shared_->images;
}

std::optional<Image> Emulator::LastImage() const {
  std::lock_guard lk(shared_->m);
  return shared_->lastImage;
}

bool Emulator::WaitForImages(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(shared_->m);
  return shared_->cv.wait_for(lk, timeout, [&] { return shared_->images >= n; });
}

std::vector<Emulator::Rx> Emulator::Received() const {
  std::lock_guard lk(shared_->m);
  return {shared_->received.begin(), shared_->received.end()};
}

std::size_t Emulator::ReceivedCount() const {
  std::lock_guard lk(shared_->m);
  return shared_->receivedCount;
}

bool Emulator::WaitForReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(shared_->m);
  return shared_->cv.wait_for(lk, timeout, [&] { return shared_->receivedCount >= n; });
}

int Emulator::Resets() const {
  std::lock_guard lk(shared_->m);
  return shared_->device.resets();
}

std::string Emulator::Sent() const {
  std::lock_guard lk(shared_->m);
  return shared_->sent;
}

void Emulator::HangUp() {
  std::unique_lock lk(shared_->m);
  shared_->hangUpRequested = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // From a callback the device thread closes the line as soon as it returns.
  if (std::this_thread::get_id() == shared_->deviceThread) return;
  shared_->cv.wait(lk, [&] { return shared_->lineClosed; });
}

void Emulator::Babble(std::chrono::milliseconds d) {
  std::lock_guard lk(shared_->m);
  shared_->babbleRequest = d;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Emulator::Run() {
  Shared& s = *shared_;
  std::string pending;  // for the line, not yet taken by it
  bool babbling = false;
  Clock::time_point babbleEnd{};
  std::minstd_rand noise(0x4B4D58);
  std::array<unsigned char, 4096> buf;
  int imagesSeen = 0;
  bool tellHangUp = false;

  // The stall fault: nothing is read before stallEnd. What was already read
  // in the chunk it struck in waits in `held`, with the speed it came at.
  Clock::time_point stallEnd{};
  std::string held;
  int heldSpeed = -1;

  // Paced reading. `waiting` tells, oldest first, the characters in the
  // pseudo-terminal not read yet: how many came together, at which speed
  // and when they were first seen. A character is read once it would have
  // fully arrived on a real line: one character time after the later of its
  // own arrival and the previous character's. The schedule is absolute, so
  // a late read does not delay the next ones.
  const bool paced = options_.pace != 0;
  struct Arrival {
    std::size_t count;
    int speed;
    Clock::time_point at;
  };
  std::deque<Arrival> waiting;
  std::size_t waitingCount = 0;
  Clock::time_point lastDone{};  // when the last character read had fully arrived

  // 10 bits a character, rounded up: the line is never faster than its speed.
  auto charTime = [&](int speed) {
    const long long bps = options_.pace > 0 ? options_.pace : speed;
    if (bps <= 0) return Clock::duration::zero();  // a speed we cannot tell: at once
    return std::chrono::ceil<Clock::duration>(
        std::chrono::nanoseconds((10'000'000'000LL + bps - 1) / bps));
  };
  auto nextDone = [&] {
    return std::max(lastDone, waiting.front().at) + charTime(waiting.front().speed);
  };

  // Hands what it can of `pending` to the line without blocking.
  auto flush = [&] {
    while (!pending.empty() && master_ >= 0) {
      const ssize_t n = ::write(master_, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // full for now; POLLOUT tells when it drains
      }
    }
  };
  // Closes the line for good: MOLTA's port sees a hang-up. Call locked.
  auto closeLine = [&] {
    flush();
    CloseFd(master_);
    CloseFd(slave_);
    pending.clear();
    held.clear();
    waiting.clear();
    waitingCount = 0;
    babbling = false;
    s.device.HangUp();
    s.lineClosed = true;
    tellHangUp = true;
  };
  // Applies what the device asked for; call locked. Returns what is for the
  // callbacks, which run unlocked.
  auto apply = [&](detail::Effects& fx) {
    s.sent += fx.answer;
    if (pending.size() < kPendingMax) pending += fx.answer;
    for (const Image& img : fx.images) {
      ++s.images;
      s.lastImage = img;
    }
    if (fx.startBabble && options_.babbleMs > 0) {
      babbling = true;
      babbleEnd = Clock::now() + std::chrono::milliseconds(options_.babbleMs);
    }
    if (fx.stall) {
      stallEnd = Clock::now() + std::chrono::milliseconds(options_.stallMs);
      // A paced line starts afresh after the stall, without a burst.
      lastDone = std::max(lastDone, stallEnd);
    }
    if (fx.hangUp) closeLine();
    flush();
  };
  auto report = [&](const detail::Effects& fx) {
    if (options_.log)
      for (const std::string& n : fx.notes) options_.log(n);
    for (const Image& img : fx.images) {
      ++imagesSeen;
      if (options_.onImage) options_.onImage(imagesSeen, img);
    }
    if (tellHangUp) {
      tellHangUp = false;
      if (options_.onHangUp) options_.onHangUp();
    }
  };
  // Plays characters read from the line at t, heard at `speed`; stops early
  // at a stall or a hang-up. Returns how many it played. Call locked.
  auto play = [&](const unsigned char* p, std::size_t n, int speed, Clock::time_point t,
                  detail::Effects& fx) {
    std::size_t i = 0;
    for (; i < n && !fx.stall && s.device.mode() != Mode::HungUp; ++i) {
      const bool heard = s.device.Receive(p[i], speed, t, fx);
      if (s.received.size() == kReceivedKept) s.received.pop_front();
      s.received.push_back(Rx{p[i], speed, heard, t});
      ++s.receivedCount;
    }
    return i;
  };
  // Paced: takes note of characters that arrived since the last look, with
  // the speed in force now. Call locked.
  auto lookForArrivals = [&](Clock::time_point now) {
    int n = 0;
    if (::ioctl(master_, FIONREAD, &n) != 0 || n < 0) return;
    const auto queued = static_cast<std::size_t>(n);
    if (queued < waitingCount) {  // only we read, so never; start afresh
      waiting.clear();
      waitingCount = 0;
    }
    if (queued == waitingCount) return;
    waiting.push_back(Arrival{queued - waitingCount, SlaveSpeed(master_), now});
    waitingCount = queued;
  };
  // Paced: reads, one at a time, the characters whose time has come. Call locked.
  auto readPaced = [&](Clock::time_point now, detail::Effects& fx) {
    while (!waiting.empty() && master_ >= 0 && !fx.stall && s.device.mode() != Mode::HungUp) {
      const auto done = nextDone();
      if (done > now) break;
      unsigned char c;
      const ssize_t n = ::read(master_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {  // miscounted; look again
        waiting.clear();
        waitingCount = 0;
        break;
      }
      if (n != 1) {
        fx.notes.push_back("line failed, closing it");
        closeLine();
        break;
      }
      lastDone = done;
      const int speed = waiting.front().speed;
      if (--waiting.front().count == 0) waiting.pop_front();
      --waitingCount;
      play(&c, 1, speed, now, fx);
    }
  };

  {
    std::lock_guard lk(s.m);
    s.deviceThread = std::this_thread::get_id();
  }
  // However the thread ends, nobody may wait on the line after it.
  struct Ended {
    Shared& s;
    ~Ended() {
      {
        std::lock_guard lk(s.m);
        s.lineClosed = true;
      }
      s.cv.notify_all();
    }
  } ended{s};
  for (;;) {
    detail::Effects fx;
    std::optional<Clock::time_point> due;
    auto soonest = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
    bool lineOpen;
    bool readNow = false;  // wait for the line to have data, and read it
    {
      std::lock_guard lk(s.m);
      if (s.stop) return;
      if (s.hangUpRequested && master_ >= 0) {
        fx.notes.push_back("hanging up on request");
        closeLine();
      }
      if (s.babbleRequest && master_ >= 0) {
        babbling = true;
        babbleEnd = Clock::now() + *s.babbleRequest;
      }
      s.babbleRequest.reset();
      const auto now = Clock::now();
      s.device.Advance(now, fx);
      if (master_ >= 0 && paced) lookForArrivals(now);
      if (master_ >= 0 && now >= stallEnd) {
        if (!held.empty())
          held.erase(0, play(reinterpret_cast<const unsigned char*>(held.data()), held.size(),
                             heldSpeed, now, fx));
        if (paced) readPaced(now, fx);
      }
      apply(fx);
      if (babbling && now >= babbleEnd) babbling = false;
      if (babbling && pending.size() < kBabbleChunk) {
        while (pending.size() < kBabbleChunk) pending += static_cast<char>(noise() & 0xFF);
        flush();
      }
      if (const auto d = s.device.Deadline()) soonest(*d);
      if (babbling) soonest(babbleEnd);
      lineOpen = master_ >= 0;
      if (lineOpen) {
        if (Clock::now() < stallEnd) {
          soonest(stallEnd);
          if (paced) soonest(now + kLookEvery);
        } else if (paced && !waiting.empty()) {
          soonest(std::min(nextDone(), now + kLookEvery));
        } else {
          readNow = true;
        }
      }
    }
    s.cv.notify_all();
    report(fx);

    pollfd fds[3] = {{wake_, POLLIN, 0}, {closes_, POLLIN, 0}, {master_, 0, 0}};
    if (lineOpen)
      fds[2].events = static_cast<short>((readNow ? POLLIN : 0) | (pending.empty() ? 0 : POLLOUT));
    timespec left{};
    if (due) {
      const auto d = std::max(Clock::duration::zero(), *due - Clock::now());
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
      left.tv_sec = static_cast<time_t>(secs.count());
      left.tv_nsec = static_cast<long>(std::chrono::nanoseconds(d - secs).count());
    }
    const int r = ::ppoll(fds, lineOpen ? 3 : 2, due ? &left : nullptr, nullptr);
    if (r < 0 && errno != EINTR) return;  // only EFAULT/EINVAL/ENOMEM: nothing to recover
    if (r <= 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      alignas(inotify_event) char events[4096];
      while (::read(closes_, events, sizeof events) > 0) {
      }
      if (lineOpen) ::ioctl(slave_, TIOCNXCL);
    }
    if (!lineOpen || fds[2].revents == 0) continue;

    fx = {};
    {
      std::lock_guard lk(s.m);
      if (fds[2].revents & POLLOUT) flush();
      const bool ready = (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (readNow && ready && paced) {
        // Paced characters are read at the top of the loop. Never spin on a
        // line that reports a hang-up with nothing to read: it cannot happen
        // while we hold the slave open.
        if (!(fds[2].revents & POLLIN)) {
          fx.notes.push_back("line failed, closing it");
          closeLine();
        }
      } else if (readNow && ready) {
        const ssize_t n = ::read(master_, buf.data(), buf.size());
        // The speed MOLTA had set while writing these: it holds a speed well
        // past its last write, and we read as soon as the data is there.
        const int speed = SlaveSpeed(master_);
        const auto t = Clock::now();
        if (n > 0) {
          const std::size_t played = play(buf.data(), static_cast<std::size_t>(n), speed, t, fx);
          if (fx.stall) {
            held.assign(reinterpret_cast<const char*>(buf.data()) + played,
                        static_cast<std::size_t>(n) - played);
            heldSpeed = speed;
          }
          apply(fx);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // Cannot happen while we hold the slave open; never spin on it.
          fx.notes.push_back("line failed, closing it");
          closeLine();
        }
      }
    }
    s.cv.notify_all();
    report(fx);
  }
}

}  // namespace kolmex
