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
    babbling = false;
    s.device.HangUp();
    s.lineClosed = true;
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
    int timeoutMs = -1;
    bool lineOpen;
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
      apply(fx);
      if (babbling && now >= babbleEnd) babbling = false;
      if (babbling && pending.size() < kBabbleChunk) {
        while (pending.size() < kBabbleChunk) pending += static_cast<char>(noise() & 0xFF);
        flush();
      }
      std::optional<Clock::time_point> due = s.device.Deadline();
      if (babbling) due = due ? std::min(*due, babbleEnd) : babbleEnd;
      if (due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
        timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      lineOpen = master_ >= 0;
    }
    s.cv.notify_all();
    report(fx);

    pollfd fds[3] = {{wake_, POLLIN, 0}, {closes_, POLLIN, 0}, {master_, 0, 0}};
    if (lineOpen) fds[2].events = static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT));
    const int r = ::poll(fds, lineOpen ? 3 : 2, timeoutMs);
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
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(master_, buf.data(), buf.size());
        // The speed MOLTA had set while writing these: it holds a speed well
        // past its last write, and we read as soon as the data is there.
        termios tio{};
        const int speed = ::tcgetattr(master_, &tio) == 0 ? BitsPerSecond(::cfgetospeed(&tio)) : -1;
        const auto t = Clock::now();
        if (n > 0) {
          for (ssize_t i = 0; i < n && s.device.mode() != Mode::HungUp; ++i) {
            const bool heard = s.device.Receive(buf[i], speed, t, fx);
            if (s.received.size() == kReceivedKept) s.received.pop_front();
            s.received.push_back(Rx{buf[i], speed, heard, t});
            ++s.receivedCount;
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
