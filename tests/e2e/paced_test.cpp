// Whole upgrades through a pty with the line's pace kept, as the installed
// program keeps it on a network serial bridge: each takes the line's own
// time, about four minutes at 2400 bit/s.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "rig.h"

namespace molta::test {
namespace {

struct PacedCase {
  const char* name;
  bool devicePaced;  // the device reads no faster than the line
  long noiseAfter;   // one 0x00 from the device after this many letters
  int restarts;      // "Error occured, trying again..." expected
};
void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class Paced : public ::testing::TestWithParam<PacedCase> {};

TEST_P(Paced, UpgradeEndsInUpgradeOk) {
  const PacedCase& c = GetParam();
  kolmex::Options o = Device::Quick();
  if (c.devicePaced) o.pace = -1;
  o.noiseAfter = c.noiseAfter;
  FormOptions form;  // the pace kept, as the program keeps it
  EndToEnd e(o, form);
  QElapsedTimer stream;
  QObject::connect(e.window->SB1, &QStatusBar::messageChanged, [&](const QString& t) {
    if (t == "Sending data...") stream.start();
  });
  e.Start();
  ASSERT_TRUE(e.WaitForStatus("Upgrade OK", 600000)) << ::testing::PrintToString(e.statuses);
  EXPECT_TRUE(e.ImageIntact());
  EXPECT_EQ(std::count(e.statuses.begin(), e.statuses.end(), "Error occured, trying again..."),
            c.restarts)
      << ::testing::PrintToString(e.statuses);
  EXPECT_EQ(std::count(e.statuses.begin(), e.statuses.end(), "Upgrade failed, trying again..."),
            0);
  // The last stream's own time, the 2 s pause after it included.
  const double wall = static_cast<double>(stream.elapsed()) / 1000.0 - 2.0;
  std::printf("last stream: %.1f s for %.1f s of line time (utilisation %.4f)\n", wall,
              57628 * 10 / 2400.0, 57628 * 10 / 2400.0 / wall);
}

INSTANTIATE_TEST_SUITE_P(
    EndToEnd, Paced,
    ::testing::Values(
        // A device that reads at a real line's 240 characters a second: the
        // first attempt succeeds, the end pause comes when the line is done.
        PacedCase{"DeviceAtTheLinesPace", true, -1, 0},
        // One noise byte mid-stream: the loader settles during the
        // preamble's own wire time, so it costs one restart, no more.
        PacedCase{"OneNoiseByteMidStream", false, 2000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace molta::test
