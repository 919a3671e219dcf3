// Where molta-batch's report goes: its standard output, written without
// ever waiting for the reader.
//
// How it works. A reader that does not read (a stalled pager, Ctrl-S in a
// terminal, a pipe into a program that hangs) must neither hold the main
// thread, which takes the stop signals and the ports' events, nor make
// molta-batch keep what it cannot print. Output writes what the reader
// takes now and queues the rest, up to kMostQueued bytes; a chunk that does
// not fit is dropped whole, and once the reader has caught up a notice says
// how many lines were dropped. A pipe, a FIFO or a terminal is written
// through a descriptor of our own opened on it non-blocking
// (/proc/self/fd), so the shell's and the other readers' descriptions keep
// their mode; a socket (a service's journal) with MSG_DONTWAIT. A regular
// file, and a stream with no descriptor (a test's memory), are written as
// before: they never hold the writer for long.
//
// Used on the main thread, inside its Qt event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace molta::batch {

class Output {
 public:
  // The most held for a reader that does not read, in bytes.
  static constexpr std::size_t kMostQueued = 256 * 1024;

  // `dropped` words the notice for `lines` dropped lines (a whole line,
  // ending in "\n"), in the report's form.
  Output(std::FILE* out, std::function<std::string(long lines)> dropped);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // `text` (whole lines) behind everything before it; never waits.
  void Write(const std::string& text);
  // At the end: writes out what is queued while the reader takes some at
  // least every `stall`, for `most` at most; drops the rest.
  void Finish(std::chrono::milliseconds stall, std::chrono::milliseconds most);

  // Bytes waiting for the reader now, and lines dropped so far.
  std::size_t Queued() const { return queued_; }
  long Dropped() const { return droppedTotal_; }

 private:
  // Writes from the queue what the reader takes now.
  void Pump();
  long WriteSome(const char* data, std::size_t n);

  std::FILE* out_;
  std::function<std::string(long)> dropped_;
  int fd_ = -1;         // what is written to; -1: through out_, as it stands
  bool ownFd_ = false;  // fd_ was opened here
  bool socket_ = false;
  std::deque<std::string> queue_;
  std::size_t head_ = 0;  // bytes of queue_.front() already written
  std::size_t queued_ = 0;
  long droppedNow_ = 0;  // since the last notice
  long droppedTotal_ = 0;
  std::unique_ptr<QSocketNotifier> room_;
};

}  // namespace molta::batch
