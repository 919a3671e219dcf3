// What the station's page shows (page_server.h): a tile per socket, the
// day's counts and the last upgrades, kept by the station's main thread
// from the run's events and published as one JSON text.
//
// How it works. A socket rule that names one socket (no glob character)
// has a tile from the start, empty until an adapter is put in; a glob, a
// model or a serial rule gives a tile to each socket where one of the
// station's adapters has been seen. A tile follows its adapter's upgrade:
// the engine's status texts as they stand, the stream's per cent and time
// left, waiting for a device that went, "Upgrade OK" or the failure and
// what to check; once the adapter is pulled out the tile is empty again,
// with its last result kept. Used from the main thread only; the server
// takes the published text under its own lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "events.h"
#include "machine.h"
#include "record.h"
#include "rules.h"

namespace molta::station {

class Board {
 public:
  explicit Board(std::string root) : root_(std::move(root)) {}

  // The configuration's rules: exact socket names get their tiles.
  void SetRules(const Rules& rules);
  // An adapter of the station's, just accepted (before its upgrade starts).
  void Accepted(const SerialDevice& d);
  // Its upgrade begins on `port` (as named); `row` as the record has it.
  void Started(const std::string& port, const Upgrade& row);
  void Seen(const batch::Event& e);
  // Where a port's stream is (the run's four looks a second).
  void Live(const std::string& port, int acks, double streamed);
  // Finished tiles whose adapter has gone become empty; true if one did.
  bool Look();
  // The day's upgrades (begun since local midnight) by result, and the
  // last upgrades, newest first.
  void Record(const std::map<std::string, long>& today, const std::vector<Upgrade>& last);

  // The page's data: {"station":..., "sockets":[...], "today":{...}, "last":[...]}.
  std::string Json() const;

  struct Tile {
    std::string socket;           // /dev/serial/by-path name
    std::string com;              // "COM3" or ""
    std::string state = "empty";  // empty, loading, waiting, done, failed
    std::string status;           // the engine's own text
    int percent = -1;             // the stream's; < 0: none
    double left = -1;             // seconds left; < 0: unknown
    std::string adapter;          // "FT232R USB UART KOLMEX0001 (0403:6001)"
    std::string reason;           // failed: why
    std::string check;            // what to check (failed, waiting)
    std::string last;             // "ok 14:05:09", the last result here
    std::string node;             // the adapter's /dev node under the root
    std::string port;             // the port its events name
  };
  const std::map<std::string, Tile>& Tiles() const { return tiles_; }

 private:
  Tile* ByPort(const std::string& port);

  const std::string root_;
  std::map<std::string, Tile> tiles_;             // by socket
  std::map<std::string, SerialDevice> accepted_;  // by name, until started
  std::map<std::string, long> today_;  // the day's upgrades by result
  std::vector<Upgrade> last_;
};

}  // namespace molta::station
