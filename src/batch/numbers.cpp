/*
 * Backs --list and --forget. ListComNumbers looks up the COM table under options.root, turns each
 * numbered port, then each adapter left without a number, into a Row of text fields, and prints
 * the rows either as one compact JSON object per line or as padded columns followed by a comment
 * naming the memory file. Its exit status is 1 when the table's numbers are not kept.
 * ForgetComNumber hands one number to the shared forget routine and reports any refusal on err.
 */
#include "numbers.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "adapter_memory.h"
#include "comports.h"

namespace molta::batch {
namespace {

struct Row {
  std::string com, device, state, adapter, what, lastSeen;
};

// Maps a port's kind to its state word; the return after the switch gives "free" for a value
// outside the listed kinds.
const char* StateWord(ComPort::Kind k) {
  switch (k) {
    case ComPort::Kind::Free:
      return "free";
    case ComPort::Kind::OnBoard:
      return "on-board";
    case ComPort::Kind::Console:
      return "console";
    case ComPort::Kind::Adapter:
      return "present";
    case ComPort::Kind::Absent:
      return "absent";
  }
  return "free";
}

// An adapter's label, and why its identity is weak where it is.
std::string Weak(const std::string& label, const std::string& weak) {
  return weak.empty() ? label : label + " (" + weak + ")";
}

// What a port is, without the device's name in front.
std::string What(const ComPort& p) {
  switch (p.kind) {
    case ComPort::Kind::Adapter:
      return Weak(p.label, p.weak);
    case ComPort::Kind::Absent:
      return Weak(p.label, p.weak) + ", last seen " + AdapterMemory::TimeText(p.lastSeen);
    case ComPort::Kind::OnBoard: {
      // Cuts the device name's length from the front of the description, then any leading colons
      // and spaces: name "/dev/ttyS0" and description "/dev/ttyS0: 16550A" give "16550A". The min
      // keeps substr in range when the description is shorter than the name.
      std::string d = p.description.substr(std::min(p.name.size(), p.description.size()));
      while (!d.empty() && (d.front() == ':' || d.front() == ' ')) d.erase(0, 1);
      return d;
    }
    case ComPort::Kind::Console:
      return "the system console, not a port to load";
    case ComPort::Kind::Free:
      return p.description;
  }
  return p.description;
}

std::string OrDash(const std::string& s) {
  return s.empty() ? "-" : s;
}

}  // namespace

int ListComNumbers(const Options& options) {
  const ComTable table = LookUpComPorts(options.root);
  std::vector<Row> rows;
  for (const ComPort& p : table.ports) {
    // The last-seen time fills its field only when positive; an absent port also carries it inside
    // the what text.
    rows.push_back({p.number.Name(), OrDash(p.name), StateWord(p.kind),
                    OrDash(p.identity), What(p),
                    p.lastSeen > 0 ? AdapterMemory::TimeText(p.lastSeen) : ""});
  }
  for (const SerialDevice& a : table.unnumbered)
    rows.push_back({"-", a.name, "unnumbered", a.identity,
                    Weak(a.Label(), a.weak) + ", every COM number in use", ""});

  if (options.json) {
    for (const Row& r : rows) {
      QJsonObject o;
      o["com"] = QString::fromStdString(r.com);
      o["device"] = QString::fromStdString(r.device);
      o["state"] = QString::fromStdString(r.state);
      o["adapter"] = QString::fromStdString(r.adapter);
      o["what"] = QString::fromStdString(r.what);
      // A port with no time gets no lastSeen key at all, rather than an empty one.
      if (!r.lastSeen.empty()) o["lastSeen"] = QString::fromStdString(r.lastSeen);
      std::fprintf(options.out, "%s\n",
                   QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    }
  } else {
    // Each width is the longest value of its column, so the free-text fifth field starts at the
    // same place on every row.
    std::array<std::size_t, 4> width{};
    for (const Row& r : rows) {
      width[0] = std::max(width[0], r.com.size());
      width[1] = std::max(width[1], r.device.size());
      width[2] = std::max(width[2], r.state.size());
      width[3] = std::max(width[3], r.adapter.size());
    }
    for (const Row& r : rows) {
      std::fprintf(options.out, "%-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(width[0]),
                   r.com.c_str(), static_cast<int>(width[1]), r.device.c_str(),
                   static_cast<int>(width[2]), r.state.c_str(), static_cast<int>(width[3]),
                   r.adapter.c_str(), r.what.c_str());
    }
    if (table.memoryFile.empty())
      std::fprintf(options.out, "# adapters' COM numbers are not kept\n");
    else
      std::fprintf(options.out, "# adapters' COM numbers are kept in %s\n",
                   table.memoryFile.c_str());
  }
  // Everything for out is flushed before the note goes to err.
  std::fflush(options.out);
  if (!table.note.empty()) std::fprintf(options.err, "molta-batch: %s\n", table.note.c_str());
  // A table of numbers that are not kept is no answer a script may trust.
  return table.kept ? 0 : 1;
}

int ForgetComNumber(const Options& options) {
  const std::string com = options.forget->Name();
  const std::string why = molta::ForgetComNumber(*options.forget, options.root);
  // A non-empty answer is the reason the number was not forgotten: it goes to err, exit status 1,
  // and nothing is printed on out.
  if (!why.empty()) {
    std::fprintf(options.err, "molta-batch: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(options.out, "%s forgotten\n", com.c_str());
  return 0;
}

}  // namespace molta::batch
