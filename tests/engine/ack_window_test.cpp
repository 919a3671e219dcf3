// The stream against a far end on virtual time: the line carries each
// character at 2400 bit/s, the device takes them off it no faster than it
// reads, and acknowledges each record of the stand-in image once it has read
// its last letter. The stream must keep within a second of the line of the
// acknowledgements, so a device a little slower than the line still has
// every "#" counted before the end test, and must never stall for want of
// one, not even behind a link whose round trip is a third of a second.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <limits>

#include "fakes.h"
#include "image.h"

namespace molta::test {
namespace {

// Where each record of the stand-in image ends, as positions in ImageText
// ("M" at 0): a length letter L, L data letters and two check letters.
std::vector<size_t> RecordEnds(const std::string& text) {
  std::vector<size_t> ends;
  for (size_t at = 1; at < text.size();) {
    const size_t length = static_cast<size_t>(text[at] - 'K');
    at += 1 + length + 2;
    ends.push_back(at - 1);
  }
  return ends;
}

struct FarEnd {
  const char* name;
  int readBps;  // how fast the device takes characters off the line
  // The link's round trip: a character reaches the device half of it after
  // it left MOLTA's line, and a "#" MOLTA half of it after it was sent; as
  // far as the stream can tell, the same as a "#" that comes this late.
  int64_t ackLateUs;
  int dropAck;        // 1-based record whose "#" is lost; 0: none
  int quietAfter;     // records acknowledged before the loader goes quiet; -1: never
};
void PrintTo(const FarEnd& f, std::ostream* os) {
  *os << f.name;
}

struct Outcome {
  std::string status;     // after the stream's end test
  double seconds = 0;     // from the handshake to the end test
  size_t maxBacklog = 0;  // characters written that the device had not yet read
  int waits = 0;          // transmit-empties that waited for acknowledgements
};

// One stream, from the handshake to its end test.
Outcome Stream(const FarEnd& f) {
  Rig r;
  r.StartAndHandshake();
  const int64_t begin = r.clock.nowUs;
  const std::vector<size_t> ends = RecordEnds(r.engine.ImageText);
  const size_t textAt = r.port.line.size();  // the preamble is on the line; "M" comes next

  size_t seen = 0, nextRecord = 0;
  int64_t offWireUs = 0, readUs = 0;
  std::deque<int64_t> readAt;  // when the device reads each character still unread
  std::deque<int64_t> ackAt;   // when each "#" reaches MOLTA
  const auto absorb = [&] {
    for (; seen < r.port.line.size(); ++seen) {
      const Sent& c = r.port.line[seen];
      offWireUs = std::max(offWireUs, c.writtenUs) + 10'000'000 / c.speed;
      readUs = std::max(offWireUs, readUs + 10'000'000 / f.readBps);
      readAt.push_back(readUs);
      if (seen < textAt || nextRecord >= ends.size() || seen - textAt != ends[nextRecord]) continue;
      const int record = static_cast<int>(++nextRecord);
      if (record != f.dropAck && (f.quietAfter < 0 || record <= f.quietAfter))
        ackAt.push_back(readUs + f.ackLateUs);
    }
  };

  Outcome out;
  bool held = false;
  int64_t heldUntil = 0;
  absorb();
  while (r.engine.S.Streaming) {
    const int64_t txUs = held ? heldUntil : std::max(r.clock.nowUs, r.port.DrainedAtUs());
    const int64_t nextAckUs = ackAt.empty() ? std::numeric_limits<int64_t>::max() : ackAt.front();
    if (nextAckUs <= txUs) {
      // Received characters first: a waiting stream hears of them at once.
      r.clock.nowUs = std::max(r.clock.nowUs, nextAckUs);
      std::string acks;
      for (; !ackAt.empty() && ackAt.front() <= r.clock.nowUs; ackAt.pop_front()) acks += '#';
      r.port.rx = acks;
      r.engine.VaComm1RxChar();
      if (!held) continue;
    } else {
      r.clock.nowUs = txUs;
    }
    held = false;
    const int asked = r.port.askedAgain;
    r.engine.VaComm1TxEmpty();
    absorb();
    if (r.port.askedAgain != asked) {
      held = true;
      heldUntil = r.clock.nowUs + int64_t{r.port.askedAgainMs} * 1000;
      ++out.waits;
    }
    while (!readAt.empty() && readAt.front() <= r.clock.nowUs) readAt.pop_front();
    out.maxBacklog = std::max(out.maxBacklog, readAt.size());
  }
  out.status = r.panel.status;
  out.seconds = static_cast<double>(r.clock.nowUs - begin) / 1e6;
  return out;
}

// The line's own time for preamble and text at 2400 bit/s.
constexpr double kWireSeconds = (28 + 57600) * 10.0 / 2400;

// A device at the line's pace, next to MOLTA or at the far end of a link
// whose round trip is 300 ms (a cellular or intercontinental one): the
// stream never waits, and takes the line's own time.
TEST(AckWindow, ADeviceThatKeepsUpIsNeverWaitedForEvenFarAway) {
  for (const FarEnd& f : {FarEnd{"at the line's speed", 2400, 0, 0, -1},
                          FarEnd{"at the line's speed, 300 ms round trip", 2400, 300'000, 0, -1}}) {
    SCOPED_TRACE(f.name);
    const Outcome o = Stream(f);
    EXPECT_EQ(o.status, "Upgrade OK");
    EXPECT_EQ(o.waits, 0) << "the wire idled for acknowledgements that come in time";
    EXPECT_LT(o.seconds, kWireSeconds * 1.05 + 2.0);
    EXPECT_LT(o.seconds, kWireSeconds + 2.0 + 0.1);
  }
}

class SlowFarEnd : public ::testing::TestWithParam<FarEnd> {};

// Without the window the backlog of a far end 3 % slower than the line grows
// to 1,700 characters, whose "#" come seconds after the end test: the
// upgrade fails and the image goes again, for ever.
TEST_P(SlowFarEnd, GetsTheImageOnceWithEveryAckCounted) {
  const FarEnd& f = GetParam();
  const Outcome o = Stream(f);
  EXPECT_EQ(o.status, "Upgrade OK");
  // A second of the line (240 characters) and a record, and what the
  // acknowledgements' lateness adds.
  EXPECT_LE(o.maxBacklog, 240 + 17 + static_cast<size_t>(f.ackLateUs * f.readBps / 10'000'000))
      << "the stream ran ahead of the acknowledgements";
  std::printf("%s: %.1f s (line %.1f s), backlog at most %zu characters\n", f.name, o.seconds,
              kWireSeconds, o.maxBacklog);
}

INSTANTIATE_TEST_SUITE_P(
    FarEnds, SlowFarEnd,
    ::testing::Values(FarEnd{"a far end 3 % slower", 2328, 0, 0, -1},
                      FarEnd{"behind a bridge whose acks come 150 ms late", 2400, 150'000, 0, -1},
                      FarEnd{"3 % slower behind a 300 ms round trip", 2328, 300'000, 0, -1},
                      FarEnd{"10 % slower and acks 100 ms late", 2160, 100'000, 0, -1}),
    [](const auto& info) { return std::to_string(info.index); });

// A "#" that never comes costs at most a second's wait, never the stream:
// it runs to its end and the end test fails as it always has.
TEST(AckWindow, AMissingAckCostsABoundedWaitAndTheEndTestFails) {
  struct Case {
    FarEnd farEnd;
    double lineSeconds;  // at the device's own pace
  };
  for (const Case& c :
       {Case{{"one ack lost, a far end 3 % slower", 2328, 0, 1000, -1}, (28 + 57600) * 10.0 / 2328},
        Case{{"the loader goes quiet", 2400, 0, 0, 100}, kWireSeconds}}) {
    SCOPED_TRACE(c.farEnd.name);
    const Outcome o = Stream(c.farEnd);
    EXPECT_EQ(o.status, "Upgrade failed, trying again...");
    EXPECT_LT(o.seconds, c.lineSeconds + 2.0 + 1.0 + 0.5);
  }
}

}  // namespace
}  // namespace molta::test
