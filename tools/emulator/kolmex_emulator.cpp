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
#include <cstring>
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

// Opens a serial port that exists as the device's end of the line: raw, so
// the line discipline neither echoes nor edits. -1 (errno set) on failure.
int OpenTty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(fd, TCSANOW, &tio) == 0) return fd;
  }
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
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
  if (options_.readAhead < 0 || options_.hearSpeed < 0)
    throw std::invalid_argument("read-ahead and hearing speed must not be negative");
  if (!options_.tty.empty() && options_.hearSpeed == 0)
    throw std::invalid_argument(
        "a tty needs a hearing speed: its settings tell nothing of the far end's");

  if (!options_.tty.empty()) {
    try {
      master_ = OpenTty(options_.tty);
      if (master_ < 0) ThrowErrno("open " + options_.tty);
      slavePath_ = options_.tty;
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) ThrowErrno("eventfd");
      shared_ = std::make_unique<Shared>(options_);
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      CloseFd(wake_);
      CloseFd(master_);
      throw;
    }
    return;
  }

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
  std::vector<Stream> pendingStreams;  // ended by closeLine, for the next report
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
  // The speed a character is heard at: the slave's, or the one given.
  auto heardSpeed = [&] {
    return options_.hearSpeed > 0 ? options_.hearSpeed : SlaveSpeed(master_);
  };
  // How far ahead of the line's clock one read may go.
  auto ahead = [&](int speed) { return options_.readAhead * charTime(speed); };

  // The upload attempt under way as the line carries it (Options::onStream).
  std::optional<Stream> stream;
  int streamAttempt = 0;  // the device's attempt number last seen
  auto endStream = [&](detail::Effects& fx, bool complete) {
    if (!stream) return;
    stream->complete = complete;
    fx.streams.push_back(*stream);
    stream.reset();
  };
  // Characters read since the line was last opened (a tty is opened again).
  std::size_t openedAtCount = 0;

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
    if (stream) {
      stream->complete = false;
      pendingStreams.push_back(*stream);
      stream.reset();
    }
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
  auto report = [&](detail::Effects& fx) {
    if (options_.log)
      for (const std::string& n : fx.notes) options_.log(n);
    fx.streams.insert(fx.streams.end(), pendingStreams.begin(), pendingStreams.end());
    pendingStreams.clear();
    if (options_.onStream)
      for (const Stream& st : fx.streams) options_.onStream(st);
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
  // Paced, one character at a time: `lineAt` is when it left the line by
  // the line's clock, after the line stood idle for `idle`.
  auto play = [&](const unsigned char* p, std::size_t n, int speed, Clock::time_point t,
                  detail::Effects& fx, std::optional<Clock::time_point> lineAt = std::nullopt,
                  Clock::duration idle = Clock::duration::zero()) {
    std::size_t i = 0;
    for (; i < n && !fx.stall && s.device.mode() != Mode::HungUp; ++i) {
      const std::size_t imagesBefore = fx.images.size();
      const bool heard = s.device.Receive(p[i], speed, t, fx);
      if (s.received.size() == kReceivedKept) s.received.pop_front();
      s.received.push_back(Rx{p[i], speed, heard, t});
      ++s.receivedCount;

      const auto at = lineAt.value_or(t);
      if (s.device.attempt() != streamAttempt) {
        // An "M": a new attempt, and the stream starts with it.
        streamAttempt = s.device.attempt();
        endStream(fx, false);
        stream = Stream{.attempt = streamAttempt,
                        .chars = 1,
                        .first = at,
                        .last = at,
                        .bitsPerSecond = paced ? (options_.pace > 0 ? options_.pace : speed) : 0};
      } else if (stream) {
        ++stream->chars;
        stream->last = at;
        stream->idle += idle;
        if (idle > stream->longestIdle) {
          stream->longestIdle = idle;
          stream->longestIdleBefore = stream->chars;
        }
        if (idle >= charTime(speed) && idle > Clock::duration::zero())
          fx.notes.push_back(
              "line idle " +
              std::to_string(std::chrono::duration<double, std::milli>(idle).count()) +
              " ms before character " + std::to_string(stream->chars) + " of attempt " +
              std::to_string(stream->attempt));
      }
      if (stream && !s.device.inAttempt()) endStream(fx, fx.images.size() > imagesBefore);
    }
    return i;
  };
  // The line is gone under the device. A pseudo-terminal is closed for
  // good; a tty is opened again at once, the device as it was. Call locked.
  auto lineGone = [&](detail::Effects& fx) {
    if (options_.tty.empty()) {
      fx.notes.push_back("line failed, closing it");
      closeLine();
      return;
    }
    endStream(fx, false);
    CloseFd(master_);
    pending.clear();
    held.clear();
    waiting.clear();
    waitingCount = 0;
    babbling = false;
    const std::string counts = std::to_string(s.receivedCount) + " characters in all, " +
                               std::to_string(s.receivedCount - openedAtCount) +
                               " since it was opened";
    openedAtCount = s.receivedCount;
    master_ = OpenTty(options_.tty);
    if (master_ < 0) {
      fx.notes.push_back("line hung up after " + counts + "; cannot open " + options_.tty +
                         " again (" + std::strerror(errno) + "), closing it");
      closeLine();
      return;
    }
    fx.notes.push_back("line hung up after " + counts + "; opened again, the device plays on");
  };
  // Paced: takes note of characters that arrived since the last look, with
  // the speed in force now. Call locked.
  auto lookForArrivals = [&](Clock::time_point now, detail::Effects& fx) {
    int n = 0;
    if (::ioctl(master_, FIONREAD, &n) != 0 || n < 0) {
      // A hung-up tty answers EIO; a pseudo-terminal's master never fails.
      if (!options_.tty.empty() && errno != EINTR) lineGone(fx);
      return;
    }
    const auto queued = static_cast<std::size_t>(n);
    if (queued < waitingCount) {  // only we read, so never; start afresh
      waiting.clear();
      waitingCount = 0;
    }
    if (queued == waitingCount) return;
    waiting.push_back(Arrival{queued - waitingCount, heardSpeed(), now});
    waitingCount = queued;
  };
  // Paced: reads, one at a time, the characters whose time has come. Call locked.
  auto readPaced = [&](Clock::time_point now, detail::Effects& fx) {
    while (!waiting.empty() && master_ >= 0 && !fx.stall && s.device.mode() != Mode::HungUp) {
      const auto done = nextDone();
      if (done > now + ahead(waiting.front().speed)) break;
      unsigned char c;
      const ssize_t n = ::read(master_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {  // miscounted; look again
        waiting.clear();
        waitingCount = 0;
        break;
      }
      if (n != 1) {
        lineGone(fx);
        break;
      }
      const auto idle = std::max(Clock::duration::zero(), waiting.front().at - lastDone);
      lastDone = done;
      const int speed = waiting.front().speed;
      if (--waiting.front().count == 0) waiting.pop_front();
      --waitingCount;
      play(&c, 1, speed, now, fx, done, idle);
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
      if (master_ >= 0 && paced) lookForArrivals(now, fx);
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
          // Reading ahead, wake once half the window has gone by the line's
          // clock (the line is never near idle for the device's own lateness),
          // or when the next character's time comes; a speed that can change
          // is looked at often.
          const auto ahd = ahead(waiting.front().speed);
          auto at = std::max(nextDone() - ahd, lastDone - ahd / 2);
          if (options_.hearSpeed == 0) at = std::min(at, now + kLookEvery);
          soonest(at);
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
      // One read: a program that opens and closes the port in a loop makes
      // events as fast as they are read, and draining them to the end would
      // never come back to clear the mark. What is left wakes the next round.
      alignas(inotify_event) char events[4096];
      (void)!::read(closes_, events, sizeof events);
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
        if (!(fds[2].revents & POLLIN)) lineGone(fx);
      } else if (readNow && ready) {
        const ssize_t n = ::read(master_, buf.data(), buf.size());
        // The speed MOLTA had set while writing these: it holds a speed well
        // past its last write, and we read as soon as the data is there.
        const int speed = heardSpeed();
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
          // Cannot happen on a pty while we hold the slave open; never spin on it.
          lineGone(fx);
        }
      }
    }
    s.cv.notify_all();
    report(fx);
  }
}

}  // namespace kolmex
