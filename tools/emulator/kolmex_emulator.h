// The emulated KOLMEX: the device at the far end of MOLTA's serial line.
//
// An Emulator owns the master side of a pseudo-terminal and plays the device
// on it from a thread of its own; MOLTA (or a test) opens SlavePath() as its
// port. The line speed MOLTA sets on the slave is visible here, so a
// character counts as heard only when it was written at the speed the device
// listens at in that moment: the application speed in application mode,
// 2400 bit/s in the loader. Anything else arrives as noise.
//
// The device: application mode recognises "RESET" + CR and reboots; after the
// boot delay the loader answers the first "|" with "#", skips "|" until "M",
// then reads records (length letter L, L data letters, two check letters,
// letters "K".."Z" = 0..15, check = sum mod 256, high half first), answering
// "#" per good record, "!" on a bad one (and waiting again), and
// "\r\nOK\r\n" after the empty end record, back in application mode.
//
// Faults apply to the first upload attempt only (an attempt starts at each
// "M"), so a retry by MOLTA succeeds. The emulator always answers at once.
// It reads as soon as data arrives, unless Options::pace asks it to read no
// faster than a real line would deliver (a pseudo-terminal has no baud rate
// of its own): then what it has not read yet waits in the pseudo-terminal,
// and once that is full the writer's writes block, as on a real port.
// Everything here is plain C++20 + POSIX; no Qt.
//
// All members are thread-safe. The callbacks in Options run on the device
// thread: they must not block, nor wait on this emulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kolmex {

enum class Mode {
  Application,      // running the firmware; listens for the reset command
  Rebooting,        // after a reset; input is lost
  LoaderWaiting,    // loader up, waiting for "|"
  LoaderReceiving,  // handshake given; skipping "|" until "M", then records
  HungUp,           // the master is closed; the emulator no longer plays
};
const char* ModeName(Mode m);

// What the loader stored for one complete image: every letter after the "M"
// up to and including the end record's check letters.
struct Image {
  std::size_t length = 0;
  std::uint32_t crc32 = 0;
};

// One upload attempt as the line carried it: from the "M" to the last
// character the attempt read (the end record's last letter when the image
// was stored; the failed letter, or the last one before a hang-up, when it
// was not). Each character's time is when its stop bit left the line: by
// the line's clock when reading is paced, when it was read otherwise.
struct Stream {
  int attempt = 0;        // 1-based, as the device counts its "M"s
  std::size_t chars = 0;  // the "M" and every character read after it
  std::chrono::steady_clock::time_point first{}, last{};
  int bitsPerSecond = 0;  // the pace it was read at; 0: unpaced
  // Time the line stood idle between the first character and the last,
  // waiting for the writer (paced only), and its longest stretch, which
  // came before character `longestIdleBefore` (1-based) of the stream.
  std::chrono::nanoseconds idle{0};
  std::chrono::nanoseconds longestIdle{0};
  std::size_t longestIdleBefore = 0;
  bool complete = false;  // ended with the image stored
};

struct Options {
  int appSpeed = 9600;    // application speed: 1200, 2400, 4800 or 9600 bit/s
  int bootDelayMs = 200;  // reboot time after the reset command; input lost meanwhile
  bool silent = false;    // never leaves application mode
  bool echo = false;      // echoes every character received in application mode
                          // (one heard at a wrong speed comes back as 0xFF)
  // Faults of the first upload attempt; 0 or -1 (as given) means off.
  long corruptLetter = 0;  // 1-based letter after "M" taken as corrupt: its record gets "!"
  int dropAck = 0;         // 1-based record whose "#" is not sent
  int extraAck = 0;        // 1-based record answered "##"
  int muteAfter = -1;      // after this many records no more answers in that attempt
  long hangupAfter = -1;   // close the master after this many letters after "M"
  int babbleMs = 0;        // on the first handshake, send random bytes at full speed this long
  long stallAfter = -1;    // after this many letters after "M" read nothing for stallMs
  int stallMs = 1500;
  // After this many letters after "M" send one 0x00 byte to the line, on top
  // of the answers; the loader reads on as if nothing happened.
  long noiseAfter = -1;

  // How fast the line delivers characters (10 bits each: start, 8 data, stop).
  // 0: read at once. -1: no faster than the speed in force on the slave when
  // each character was written (at 2400 bit/s, one per 4.167 ms). N > 0: no
  // faster than N bit/s, whatever the slave's speed. Paced reads go by an
  // absolute schedule, one character at a time: the k-th character written
  // into an idle line is read no earlier than k character times after it
  // arrived, and a late read is made up at once, never ahead of that time.
  int pace = 0;
  // Paced: how many characters one read may take ahead of the line's clock
  // (16: a FIFO's worth), so the device wakes once per several characters
  // rather than once per character; each still counts at the line's clock
  // (Stream). 0: one at a time, each at its time.
  int readAhead = 0;
  // Every character is heard as sent at this speed (bit/s), for a far end
  // that cannot see the speed MOLTA sets (a USB gadget's serial port).
  // 0: the speed in force on the slave.
  int hearSpeed = 0;
  // Play on this serial port, which exists already (a USB gadget's
  // /dev/ttyGS0), instead of a new pseudo-terminal; needs hearSpeed. A
  // hang-up there (the gadget unbound from its controller) ends only the
  // open: the port is opened again at once and the device plays on in the
  // state it was in, as a board with its own supply does when its cable is
  // pulled.
  std::string tty = {};

  // Called on the device thread after each complete image (number is 1-based).
  std::function<void(int number, const Image& image)> onImage = nullptr;
  // Called on the device thread with a short line on each thing the device does.
  std::function<void(const std::string& line)> log = nullptr;
  // Called on the device thread once the line is closed (a fault, HangUp(),
  // or the line failing); the slave's path is gone by then.
  std::function<void()> onHangUp = nullptr;
  // Called on the device thread as each upload attempt ends.
  std::function<void(const Stream& stream)> onStream = nullptr;
};

class Emulator {
 public:
  // Creates the pseudo-terminal pair (or opens Options::tty) and starts the
  // device thread in application mode. Throws std::system_error when the
  // pty cannot be made or the tty opened, std::invalid_argument for an
  // application speed other than the four, a negative boot delay or stall
  // time, a pace below -1, a negative read-ahead or hearing speed, or a tty
  // without a hearing speed.
  explicit Emulator(Options o = {});
  // Stops the thread and closes both sides; a port still open on the slave
  // then sees a hang-up.
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Path of the slave (e.g. "/dev/pts/7"), or Options::tty; fixed for the
  // emulator's life.
  const std::string& SlavePath() const { return slavePath_; }
  // Whether the port forgets its exclusive mark when a program closes it:
  // it takes an inotify instance, which a machine may have run out of.
  bool ForgetsExclusiveUse() const { return closes_ >= 0; }

  Mode CurrentMode() const;
  // Waits until the device is in mode m; false on timeout.
  bool WaitForMode(Mode m, std::chrono::milliseconds timeout) const;

  int CompletedImages() const;
  std::optional<Image> LastImage() const;
  // Waits until at least n images are complete; false on timeout.
  bool WaitForImages(int n, std::chrono::milliseconds timeout) const;

  // One character read from the line. `recognised`: the device heard it as
  // sent (right speed, and listening: not rebooting).
  struct Rx {
    unsigned char c;
    // bit/s in force on the slave when it was written (unpaced: as it was
    // read, at once; paced: as it was first seen waiting); -1 if not a
    // standard one
    int speed;
    bool recognised;
    std::chrono::steady_clock::time_point t;  // when the device read it
  };
  // The last kReceivedKept characters read, oldest first.
  std::vector<Rx> Received() const;
  static constexpr std::size_t kReceivedKept = 200000;
  // Characters read and played since the start (not capped).
  std::size_t ReceivedCount() const;
  // Waits until ReceivedCount() >= n: every one of them has been played and
  // its answers written to the master (as far as the line takes them) and
  // to Sent(). False on timeout.
  bool WaitForReceived(std::size_t n, std::chrono::milliseconds timeout) const;

  int Resets() const;  // reset commands recognised
  // Every answer the device gave and the noise fault's byte, in order
  // (babble excluded).
  std::string Sent() const;

  // Closes the master now, as the hang-up fault does; the slave's path goes
  // away and a port open on it sees a hang-up. Idempotent.
  void HangUp();
  // Sends random bytes at full speed for d, on top of any answers.
  void Babble(std::chrono::milliseconds d);

  // CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320).
  static std::uint32_t Crc32(std::string_view data);

 private:
  struct Shared;
  void Run();

  Options options_;
  std::string slavePath_;
  int master_ = -1;
  int slave_ = -1;   // held open so the master never sees a hang-up between MOLTA's opens
  int wake_ = -1;    // eventfd: stop and requests
  int closes_ = -1;  // inotify: a descriptor of the slave was closed
  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace kolmex
