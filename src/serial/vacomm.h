// TVaComm: MOLTA's serial port, over a Linux serial device (or a
// pseudo-terminal standing in for one).
//
// How it works. Open() opens the device named by the device-name template
// with PortNum filled in, locks it for this process alone (flock + TIOCEXCL),
// and puts the line settings in force: raw 8N1, 2400 bit/s, no flow control,
// DTR and RTS inactive. Writes go straight to the descriptor on the calling
// thread. Received characters and "transmit empty" are reported through the
// OnRxChar and OnTxEmpty callbacks, on the thread that runs the Qt event
// loop (the UI thread): the component watches the descriptor with a
// QSocketNotifier and checks the output queue with a precise single-shot
// QTimer, and each time it looks it hands over one batch of events:
//   - OnRxChar first, if at least one received character is waiting;
//   - then OnTxEmpty, if a write was made since the last OnTxEmpty and the
//     output queue (TIOCOUTQ) has run empty;
//   - each kind at most once per batch; nothing is lost while a handler runs
//     or the UI thread sleeps: it is simply seen by the next batch;
//   - batches go on inside a modal dialog's event loop, since that loop runs
//     the same notifier and timer;
//   - a batch is never delivered while another is being handled: a modal
//     dialog opened by a serial handler itself holds the batches (without
//     spinning) until it closes, as the handler has not returned.
// While output is queued, the component looks again after about the time the
// queued characters need on the wire at the current speed; an idle open
// port costs nothing (the notifier sleeps in the event loop's poll). On a
// pseudo-terminal TIOCOUTQ always reads 0, so there OnTxEmpty follows each
// write within one turn of the event loop.
//
// A device that vanishes (hang-up, EIO) stops the watching: no spin, no
// event but a final OnTxEmpty if one was owed (the queue is gone), and the
// next write, read or speed change raises SerialError, e.g.
// "write /dev/ttyS0: Input/output error". Close() still works.
//
// An exception that escapes a handler is dropped at the event loop (Qt lets
// none through); the window wraps its handlers so none escapes.
//
// All members are used from the UI thread only, and the component must not
// be destroyed from inside its own handlers. Needs a Q(Core)Application.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace molta {

// Every error the component raises: names the operation, the device path and
// the system's reason, e.g. "open /dev/ttyS0: No such file or directory".
// The device ("/dev/ttyUSB0", or "COM3" when no device stands behind that
// number) and the errno are kept apart too, for a reason the operator can act
// on; code() is 0 where no errno applies.
class SerialError : public std::runtime_error {
 public:
  explicit SerialError(const std::string& what, std::string device = {}, int code = 0)
      : std::runtime_error(what), device_(std::move(device)), code_(code) {}
  const std::string& device() const { return device_; }
  int code() const { return code_; }

 private:
  std::string device_;
  int code_;
};

// Line speeds the component offers.
enum TBaudrate { br1200, br2400, br4800, br9600 };

// Bits per second of a TBaudrate.
int BaudrateBits(TBaudrate b);

class TVaComm {
 public:
  // Port n opens /dev/ttyS<n-1>: "COM1" is /dev/ttyS0.
  static constexpr const char* kDefaultDeviceName = "/dev/ttyS%d";

  TVaComm();
  ~TVaComm();  // closes an open port exactly as Close() does
  TVaComm(const TVaComm&) = delete;
  TVaComm& operator=(const TVaComm&) = delete;

  // Device-name template: "%d" is replaced by PortNum - 1.
  void SetDeviceName(std::string tmpl);
  const std::string& DeviceName() const;
  // The device path that Open() would use now.
  std::string DevicePath() const;

  // Port number 1..8, kept for the next Open(). Raises SerialError when the
  // port is open or n is out of range.
  void SetPortNum(int n);
  int PortNum() const;

  // Opens the device exclusively, puts the line settings in force at the
  // current Baudrate (br2400 unless changed) and starts watching. On any
  // failure raises SerialError and leaves the component closed, ready for
  // another Open(). Raises if already open.
  void Open();
  // Releases the port at once: neither waits for nor discards queued output.
  // No event is raised and the descriptor is not touched after it. May be
  // called from inside OnRxChar/OnTxEmpty. Does nothing when closed. (On a
  // real UART the kernel's close() itself lets queued output drain first, up
  // to the port's closing_wait; the engine closes after OnTxEmpty, when
  // nothing is queued.)
  void Close();
  bool Active() const;

  // Line speed. On an open port it takes effect at once for every later
  // character without discarding queued output; the speed in force again
  // does nothing. Raises SerialError if the device refuses it.
  void SetBaudrate(TBaudrate b);
  TBaudrate Baudrate() const;

  // Write behind everything written before; wait at most 1000 ms in all
  // while the kernel buffer is full. Returns whether the port took it all
  // (false when closed or on timeout). Raises SerialError when the device
  // has failed.
  bool PutChar(char c);
  bool PutString(std::string_view s);

  // Characters written but not yet sent (TIOCOUTQ); 0 when closed or the
  // device has vanished. A UART's own FIFO (16 characters on a 16550) is not
  // counted: those few may still be on their way when this reads 0.
  int OutputPending() const;
  // Everything received and not yet taken, in order; never waits; empty
  // when none or closed. Raises SerialError when the device has failed.
  std::string ReadAll();

  // Events; Count is the number of characters waiting when raised. OnRxChar
  // comes again in the next batch while characters are left waiting, so its
  // handler takes them (ReadAll); set it before Open().
  std::function<void(int count)> OnRxChar;
  std::function<void()> OnTxEmpty;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace molta
