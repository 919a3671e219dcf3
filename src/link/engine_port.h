// The engine's serial port: the one adapter from UpgradeEngine's CommPort to
// TVaComm, shared by the window and molta-batch.
//
// How it works. EnginePort forwards the engine's calls to the TVaComm it is
// given and keeps what the engine itself does not say: which device the
// operator chose, why the last open failed, and whether the port has worked
// since an error was reported (it opened, or the device's characters came
// in). At "Start!" (Open) the COM number is resolved once, by the chooser
// its owner gives, into a device with its identity (device.h); a reopen
// after a hang-up reaches that device or nothing, and says once what it
// waits for whenever that changes. Run() is the one place where
// an engine handler is run as an event loop runs it: an error that escapes
// the handler is reported once, not again until the port has worked in
// between, and a device that has vanished (whether a handler met it or the
// port saw it first) is reported once and told to the caller, who decides
// what follows (the window goes back to waking; molta-batch's --watch ends
// the line). It stands above both rooms: the serial layer knows no protocol,
// and the engine no device.
//
// Used on the thread the TVaComm belongs to; the TVaComm outlives it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "com_number.h"
#include "device.h"
#include "engine.h"
#include "vacomm.h"

namespace molta {

class EnginePort : public CommPort {
 public:
  // The device a COM number stands for at "Start!"; raises SerialError
  // when it stands for none.
  using Chooser = std::function<ResolvedDevice(ComNumber n)>;
  // `root` is where devices are looked for again after a hang-up.
  EnginePort(TVaComm& comm, Chooser choose, std::filesystem::path root = "/")
      : comm_(comm), choose_(std::move(choose)), root_(std::move(root)) {}

  // CommPort. SetPortNum raises SerialError when the port is open or n is
  // out of 1..8.
  void SetPortNum(int n) override;
  ComNumber PortNum() const { return portNum_; }
  void Open() override;
  void Reopen() override;
  void Close() override { comm_.Close(); }
  void SetBaudrate(Baud b) override;
  bool PutChar(char c) override { return comm_.PutChar(c); }
  bool PutString(std::string_view s) override { return comm_.PutString(s); }
  int OutputPending() override { return comm_.OutputPending(); }
  void DiscardOutput() override { comm_.DiscardOutput(); }
  std::string ReadAll() override;
  void RaiseTxEmptyAgain(int withinMs) override { comm_.RaiseTxEmptyAgain(withinMs); }
  // The engine's pause, `sleep`, preceded by handing the port what the
  // handler wrote (vacomm.h keeps a transmit-empty handler's characters
  // for the end of the wake-up): the line goes on while the thread sleeps.
  Pause Pausing(Pause sleep) {
    return [this, sleep = std::move(sleep)](int ms) {
      comm_.WriteHeldNow();
      sleep(ms);
    };
  }

  // Why the last Open or Reopen failed: the error's text, device and errno
  // as the serial layer raised them; empty text once one has worked.
  struct OpenError {
    std::string what;
    std::string device;
    int code = 0;
  };
  const OpenError& LastOpenError() const { return openError_; }
  // The device chosen at the last Open that resolved one.
  const ResolvedDevice& Chosen() const { return chosen_; }

  // Called after an Open that failed (with why), after an Open or Reopen
  // that worked, whenever the port has worked (opened, or the device's
  // characters came in), and when a reopen finds its device missing for a
  // reason other than the last one it said ("waiting for FT232R USB UART
  // A10K2LQ9; another adapter is in its socket").
  std::function<void(const OpenError&)> onOpenFailed;
  std::function<void()> onOpened;
  std::function<void()> onWorked;
  std::function<void(const std::string& waiting)> onWaiting;

  // How Run() ended.
  enum class Outcome {
    Ran,   // the handler returned, or raised an error (reported)
    Lost,  // the port's device has vanished (reported once)
  };
  // Runs one engine handler. An error derived from std::exception that
  // escapes it goes to `report` (its text, and whether the device has
  // vanished), unless the same text was reported since the port last
  // worked; any other exception passes through (molta-batch leaves a
  // handler that way). A vanished device is reported with the text of the
  // error that met it, or the port's own when no handler did.
  Outcome Run(const std::function<void()>& handler,
              const std::function<void(const std::string& text, bool lost)>& report);

  // The port has worked: reports are news again.
  void Worked();

 private:
  bool Muted(const std::string& text);

  TVaComm& comm_;
  Chooser choose_;
  std::filesystem::path root_;
  ComNumber portNum_;
  ResolvedDevice chosen_;
  std::string waiting_;  // what a reopen last said it waits for
  OpenError openError_;
  std::vector<std::string> muted_;  // reported since the port last worked
};

}  // namespace molta
