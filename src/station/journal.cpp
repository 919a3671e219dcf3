/*
 * Turns a finished upgrade into one system journal entry. A fixed table maps each known result
 * string to its message id, the opening words of its message and its syslog priority.
 * JournalMessage builds the readable line from the upgrade's fields, and JournalUpgrade sends that
 * line together with every field as a structured one. Both fall back when a result is not in the
 * table.
 */
#include "journal.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>

namespace molta::station {
namespace {

// One known result: its text as an upgrade stores it, its MESSAGE_ID, the opening words of the
// message and the syslog priority it is logged at.
struct Outcome {
  const char* result;
  const char* id;
  const char* said;
  int priority;
};

// The ids are MOLTA's own, fixed for ever: the catalog and the line's log
// queries name them.
constexpr Outcome kOutcomes[] = {
    {"ok", "7952f82db1b247ed8659eb0971d09aae", "Upgrade OK", LOG_INFO},
    {"failed", "c30b0933d0e645fe90555c7107fc226d", "Upgrade failed", LOG_ERR},
    {"timeout", "68d0918e4b844064a88c9d0eb2203cdc", "Upgrade timed out", LOG_ERR},
    {"unplugged", "c252fcfd18cf43009e0df747c0240965", "Upgrade cut short: unplugged", LOG_WARNING},
    {"stopped", "6b0760a567504cf79c128a28a26fc01d", "Upgrade stopped", LOG_NOTICE},
    {"interrupted", "e09ceff9cb464550babdee4f36369575",
     "Upgrade interrupted (the station ended while it was under way)", LOG_WARNING},
};

// Exact, case-sensitive match over the six entries. Any other text, such as the "running" a record
// row starts with, gives nullptr.
const Outcome* Find(std::string_view result) {
  for (const Outcome& o : kOutcomes)
    if (result == o.result) return &o;
  return nullptr;
}

}  // namespace

std::string_view MessageId(std::string_view result) {
  const Outcome* o = Find(result);
  return o ? o->id : "";
}

std::string JournalMessage(const Upgrade& u) {
  const Outcome* o = Find(u.result);
  // An unknown result keeps its own text, so "running" opens the line with "Upgrade ended:
  // running:".
  std::string m = o ? o->said : "Upgrade ended: " + u.result;
  m += ":";
  // Vendor and product go in as one pair, and only when the vendor is known.
  if (!u.vendor.empty()) m += " " + u.vendor + ":" + u.product;
  if (!u.serial.empty()) m += " " + u.serial;
  m += " at " + (u.socket.empty() ? std::string("an unknown socket") : u.socket);
  if (!u.com.empty()) m += " (" + u.com + ")";
  // The singular is used for exactly one only, so 0 gives "0 attempts".
  m += ", " + std::to_string(u.attempts) + (u.attempts == 1 ? " attempt" : " attempts");
  // A negative time means none was measured and is left out. 47.94 seconds prints as ", stream
  // 47.9 s".
  if (u.streamSeconds >= 0) {
    char s[32];
    std::snprintf(s, sizeof s, ", stream %.1f s", u.streamSeconds);
    m += s;
  }
  return m;
}

bool JournalUpgrade(const Upgrade& u) {
  const Outcome* o = Find(u.result);
  const std::string message = JournalMessage(u);
  const std::string id = o ? o->id : "";
  // An unknown result goes out with an empty MESSAGE_ID and at warning priority.
  const int priority = o ? o->priority : LOG_WARNING;
  // The nullptr ends the field list, as sd_journal_send requires. A failure comes back as a
  // negative errno, so any value from zero up counts as sent.
  return sd_journal_send("MESSAGE=%s", message.c_str(), "MESSAGE_ID=%s", id.c_str(), "PRIORITY=%d",
                         priority, "MOLTA_RESULT=%s", u.result.c_str(), "MOLTA_SERIAL=%s",
                         u.serial.c_str(), "MOLTA_VENDOR=%s", u.vendor.c_str(), "MOLTA_PRODUCT=%s",
                         u.product.c_str(), "MOLTA_SOCKET=%s", u.socket.c_str(), "MOLTA_COM=%s",
                         u.com.c_str(), "MOLTA_ATTEMPTS=%d", u.attempts, "MOLTA_IMAGE_CRC32=%s",
                         u.imageCrc32.c_str(), "MOLTA_RELEASE=%s", u.release.c_str(),
                         "MOLTA_UPGRADE=%lld", static_cast<long long>(u.id), "MOLTA_STARTED=%s",
                         u.started.c_str(), "MOLTA_ENDED=%s", u.ended.c_str(), nullptr) >= 0;
}

}  // namespace molta::station
