// One entry in the system journal per finished upgrade, with structured
// fields a fleet's log shipping can select on:
//   MESSAGE_ID         one per result (molta-station.catalog says what
//                      each means and what to do: journalctl -x)
//   MOLTA_RESULT       ok, failed, timeout, unplugged, stopped, interrupted
//   MOLTA_SERIAL, MOLTA_VENDOR, MOLTA_PRODUCT, MOLTA_SOCKET, MOLTA_COM,
//   MOLTA_ATTEMPTS, MOLTA_IMAGE_CRC32, MOLTA_RELEASE, MOLTA_UPGRADE (the
//   row's id in the station's database, 0 when none)
// sd_journal_send, libsystemd's; without a journal it does nothing.
#pragma once

#include <string>
#include <string_view>

#include "record.h"

namespace molta::station {

// The MESSAGE_ID of a result ("ok", ...); "" for one it does not know.
std::string_view MessageId(std::string_view result);

// The entry's MESSAGE= line: "Upgrade OK: 0525:a4a7 KOLMEX0001 at
// pci-0000:00:1d.0-usb-0:1:1.0 (COM3), 1 attempt, stream 47.9 s".
std::string JournalMessage(const Upgrade& u);

// Sends it; false when the journal refused it.
bool JournalUpgrade(const Upgrade& u);

}  // namespace molta::station
