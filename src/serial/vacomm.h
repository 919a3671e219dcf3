// TVaComm: MOLTA's serial port, over a Linux serial device (or a
// pseudo-terminal standing in for one).
//
// How it works. Open() opens the device at the path it is given (which
// device that is, and whether it is still the one chosen, is decided above
// this layer: link/device.h), locks it for this process alone (flock +
// TIOCEXCL), and puts the
// line settings in force: raw 8N1, 2400 bit/s, no flow control, no input
// parity check (every byte reaches the reader as received), DTR and RTS
// inactive. Linux raises DTR and RTS for an instant inside open() on a real
// UART, before any setting can be put in force; a board that resets on DTR
// sees that pulse, and nothing in user space can stop it.
//
// Writes never wait. They go to the descriptor on the calling thread at
// once, but for those of an OnTxEmpty handler: a wake-up's transmit-empty
// characters go in one write when its rounds end (one system call a FIFO's
// worth, not one a character), in order, before anything written after
// them, and at once from a modal dialog's loop inside the handler. Received characters and "transmit empty" are reported through the
// OnRxChar and OnTxEmpty callbacks, on the thread that runs the Qt event loop
// the component was made on: it watches the descriptor with notifiers and
// checks the output with a timer (a timerfd, to the nanosecond), and each
// time it looks it hands over one round of events (pump.h decides which):
//   - OnRxChar first, if at least one received character is waiting;
//   - then OnTxEmpty, if a write was attempted since the last OnTxEmpty and
//     the port takes the next character (below);
//   - each kind at most once per round; nothing is lost while a handler runs
//     or the thread sleeps: it is simply seen by the next round;
//   - rounds go on inside a modal dialog's event loop, since that loop runs
//     the same notifiers and timer;
//   - a round is never delivered while another is being handled: a modal
//     dialog opened by a serial handler itself holds the rounds (without
//     spinning) until it closes, as the handler has not returned.
//
// The line's pace (wire.h). Every port goes at the pace of one model of the
// wire, a plain UART at the speed in force: a pseudo-terminal (a network
// serial bridge, a virtual port) keeps no pace at all, a USB adapter's chip
// hides a buffer of its own, and some drivers never report the transmitter
// empty. OnTxEmpty comes when four characters written are left on the
// wire, so the line never idles, and then, as with a 16550's FIFO, again
// for each character written, back to back in one wake-up, until a FIFO's
// worth waits on the line; each of those rounds still looks for received
// characters first, and a handler that closes the port ends them. The
// transmit buffer holds 4,096 characters, as a UART driver's does: what it
// cannot take (or the kernel's, when it says EAGAIN) is refused at once, as
// a driver's non-blocking write refuses it, so the window's thread never
// waits on the line and what is owed to the wire never exceeds 17 s at 2400
// bit/s. OnTxEmpty comes only when the port takes the next character (on a
// pseudo-terminal, which keeps no pace of its own, also once the descriptor
// says it takes more), so a transmit-empty handler's character is never the
// one refused. What the driver reports (TIOCOUTQ, TIOCSERGETLSR) may
// lengthen a wait only until the model's line has been idle for a second; a
// driver still saying "not empty" then is not believed again while the
// port stays open.
//
// The port is put back as it was found when it closes: the line settings
// read at the open, and the exclusive mode.
//
// A device that vanishes (hang-up, EIO, adapter removed) stops the watching:
// no spin, no event but a final OnTxEmpty if one was owed, and the next
// write, read or speed change raises SerialError, e.g.
// "write /dev/ttyS0: Input/output error"; Lost() tells it. Close() still
// works. A write that fails for another reason (EPROTO from a dying USB
// link, EINVAL) is raised, and its characters take their time on the model
// all the same; four failing in a row, none taken between, are a device
// that has gone, lost with the first one's error.
//
// An exception that escapes a handler is dropped at the event loop (Qt lets
// none through); the window wraps its handlers so none escapes.
//
// All members are used from the thread the component was made on, and the
// component must not be destroyed from inside its own handlers. Needs a
// Q(Core)Application. The exclusive mode of every port still open is taken
// back if the process exits without closing it (exit(), a return from
// main): on a pseudo-terminal it would outlive the process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "serial_words.h"

namespace molta {

class TVaComm {
 public:
  TVaComm();
  ~TVaComm();  // closes an open port exactly as Close() does
  TVaComm(const TVaComm&) = delete;
  TVaComm& operator=(const TVaComm&) = delete;

  // Keep the line's pace on a pseudo-terminal too. On by default; takes
  // effect at the next Open(). Off, a pseudo-terminal is taken as a line
  // that needs no time: characters leave as they are written and
  // OutputPending counts no wire time (the demo and tests, to stay quick).
  // Every other port is always paced.
  void SetKeepPace(bool on);
  // Whether the open port goes at the line's pace.
  bool PaceKept() const;

  // Opens the device at `path` exclusively, puts the line settings in force
  // at the current Baudrate (br2400 unless changed) and starts watching.
  // `shown` names it in errors and OpenedName() (the path when empty); with
  // `device` other than 0, the descriptor opened must be that device, or it
  // is closed again and ENODEV raised (a link that came to lead elsewhere
  // between the look and the open). On any failure raises SerialError and
  // leaves the component closed, ready for another Open(). Raises if
  // already open.
  void Open(const std::string& path, const std::string& shown = {}, dev_t device = 0);
  // Releases the port at once: neither waits for nor discards queued output.
  // The line settings found at the open are put back (at once: characters
  // still queued go at the speed found) and the exclusive mode taken back.
  // No event is raised and the descriptor is not touched after it. May be
  // called from inside OnRxChar/OnTxEmpty. Does nothing when closed. (On a
  // real UART the kernel's close() itself lets queued output drain first, up
  // to the port's closing_wait; the engine closes after OnTxEmpty, when
  // nothing is queued.)
  void Close();
  bool Active() const;
  // The open device has vanished: every operation but Close() raises.
  bool Lost() const;
  // What every operation raises once the device has vanished; empty if not.
  std::string LostError() const;
  // The device last opened, as the operator knows it ("/dev/ttyUSB0").
  const std::string& OpenedName() const;

  // Line speed. On an open port it takes effect at once for every later
  // character without discarding queued output; the speed in force again
  // does nothing. Raises SerialError if the device refuses it; the next
  // speed asked for is then put in force whatever it is.
  void SetBaudrate(TBaudrate b);
  TBaudrate Baudrate() const;

  // Write behind everything written before, without waiting: what the
  // transmit buffer cannot take is refused (PutString takes what fits, from
  // the first character on). Returns whether the port took it all (false
  // when closed or refused). A write that was attempted owes an OnTxEmpty
  // even when refused or failed, so a stream never stalls on it; a
  // character written from OnTxEmpty is never refused. Raises SerialError
  // when the write failed or the device has gone; taking nothing then. An
  // OnTxEmpty handler's characters are taken at once and written when the
  // wake-up ends: should that write fail, they are written again a
  // character's time later (none lost, none twice), and the next write
  // raises the failure.
  bool PutChar(char c);
  bool PutString(std::string_view s);

  // OnTxEmpty again, though the handler that got the last one wrote nothing:
  // right after the next received characters have been handled (in the
  // same round), or `withinMs` from now, whichever comes first.
  void RaiseTxEmptyAgain(int withinMs);
  // What OnTxEmpty handlers have written in this wake-up, to the
  // descriptor now rather than when the wake-up ends: before a handler
  // sleeps, so that the line goes on meanwhile.
  void WriteHeldNow();
  // After a handler that ran outside this port's events (a tick, "Start!")
  // has returned: what its writes made due at once (their OnTxEmpty) is
  // raised now, in the wake-up that ran it, rather than at the next turn of
  // the event loop. Does nothing from inside OnRxChar/OnTxEmpty.
  void HandOverDue();

  // Characters written that the line cannot yet have sent: every character
  // still within its own time on the wire (10 bits at the speed in force
  // when it was written), lengthened by the kernel queue (TIOCOUTQ) and the
  // transmitter where the driver tells (TIOCSERGETLSR) while the driver is
  // believed. 0 when closed or the device has vanished.
  int OutputPending() const;
  // Drops what was written and has not yet gone out, in the kernel
  // (tcflush) and on the model, all but the character on the wire now.
  // Never waits; does nothing when closed or the device has vanished.
  void DiscardOutput();
  // What has been received and not yet taken at the moment of the call (as
  // FIONREAD counts it, kReadMostChars at most), in order; never waits;
  // empty when none or closed. Raises SerialError when the device has
  // failed.
  std::string ReadAll();
  // What one ReadAll takes at most: a line discipline's buffer (n_tty counts
  // no more), so one read makes a handler do that much and no more.
  static constexpr int kReadMostChars = 4096;

  // Events; Count is the number of characters waiting when raised. OnRxChar
  // comes again in the next round while characters are left waiting, so its
  // handler takes them (ReadAll); set it before Open().
  std::function<void(int count)> OnRxChar;
  std::function<void()> OnTxEmpty;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace molta
