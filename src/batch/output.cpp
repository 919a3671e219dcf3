#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>

namespace molta::batch {
namespace {

long Lines(const std::string& text) {
  return std::max<long>(1, static_cast<long>(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace

Output::Output(std::FILE* out, std::function<std::string(long lines)> dropped)
    : out_(out), dropped_(std::move(dropped)) {
  std::fflush(out_);
  const int fd = fileno(out_);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
  if (S_ISSOCK(st.st_mode)) {
    fd_ = fd;
    socket_ = true;
    return;
  }
  // A description of our own, so that the mode of the one shared with the
  // shell (or whoever else writes to the pipe) stays as it is.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own >= 0) {
    fd_ = own;
    ownFd_ = true;
  } else if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
    fd_ = fd;
  }
  // Otherwise (no /proc) it is written as it stands.
}

Output::~Output() {
  room_.reset();
  if (ownFd_) ::close(fd_);
}

long Output::WriteSome(const char* data, std::size_t n) {
  const ssize_t w =
      socket_ ? ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd_, data, n);
  return w < 0 ? -errno : static_cast<long>(w);
}

void Output::Write(const std::string& text) {
  if (text.empty()) return;
  if (fd_ < 0) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    return;
  }
  // Whatever the size, an empty queue takes it: a chunk is never cut.
  if (!queue_.empty() && queued_ + text.size() > kMostQueued) {
    const long lines = Lines(text);
    droppedNow_ += lines;
    droppedTotal_ += lines;
    return;
  }
  queue_.push_back(text);
  queued_ += text.size();
  Pump();
}

void Output::Pump() {
  while (!queue_.empty()) {
    const std::string& front = queue_.front();
    const long n = WriteSome(front.data() + head_, front.size() - head_);
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EWOULDBLOCK) break;
    if (n < 0) {
      // The reader has gone (EPIPE) or the stream failed: nothing more can
      // reach it.
      queue_.clear();
      head_ = queued_ = 0;
      droppedNow_ = 0;
      break;
    }
    head_ += static_cast<std::size_t>(n);
    queued_ -= static_cast<std::size_t>(n);
    if (head_ < front.size()) continue;
    queue_.pop_front();
    head_ = 0;
    // Caught up after dropping: the reader is told how much it missed.
    if (queue_.empty() && droppedNow_ > 0) {
      std::string notice = dropped_(std::exchange(droppedNow_, 0));
      queued_ += notice.size();
      queue_.push_back(std::move(notice));
    }
  }
  if (!queue_.empty() && !room_) {
    room_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
    QObject::connect(room_.get(), &QSocketNotifier::activated, room_.get(), [this] { Pump(); });
  }
  if (room_) room_->setEnabled(!queue_.empty());
}

void Output::Finish(std::chrono::milliseconds stall, std::chrono::milliseconds most) {
  if (fd_ < 0) {
    std::fflush(out_);
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + most;
  Pump();
  while (!queue_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min(left, stall).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the reader took nothing for `stall`
    Pump();
  }
  for (const std::string& chunk : queue_) droppedTotal_ += Lines(chunk);
  queue_.clear();
  head_ = queued_ = 0;
  if (room_) room_->setEnabled(false);
}

}  // namespace molta::batch
