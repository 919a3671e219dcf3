// The live row as a terminal shows it: whole at every width, the time left
// kept to the last; a finished upgrade shows its stream as it ended.
#include "report.h"

#include <gtest/gtest.h>

#include <string>

#include "image.h"

namespace molta::test {
namespace {

using batch::Reporter;

TEST(BatchReport, TheLiveRowNarrowsWithoutLosingTheTimeLeft) {
  Reporter::RowText streaming;
  streaming.label = "COM3 (/dev/ttyUSB0)";
  streaming.labelWidth = streaming.label.size();
  streaming.status = "Sending data...";
  streaming.bar = true;
  streaming.acks = ExpectedAcks / 2 + 2;  // 50 %
  streaming.elapsed = 75;
  streaming.streamed = 60;
  const struct {
    std::size_t width;
    bool bar;         // the bar is still there
    bool fullStatus;  // the status is there whole
  } cases[] = {{120, true, true},
               {80, false, true},
               {60, false, true},
               {50, false, false},
               {42, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string row = Reporter::LiveRow(streaming, c.width);
    EXPECT_LE(row.size(), c.width) << row;
    EXPECT_NE(row.find(" left"), std::string::npos) << row;
    EXPECT_NE(row.find(" 50%"), std::string::npos) << row;
    EXPECT_EQ(row.find('[') != std::string::npos, c.bar) << row;
    EXPECT_EQ(row.find("Sending data...") != std::string::npos, c.fullStatus) << row;
    EXPECT_EQ(row.rfind("COM3", 0), 0u) << row;
  }

  Reporter::RowText ended = streaming;
  ended.status = "Upgrade OK";
  ended.acks = ExpectedAcks;
  ended.streamed = -1;
  const std::string row = Reporter::LiveRow(ended, 100);
  EXPECT_NE(row.find("[##########] 100%"), std::string::npos) << row;
}

}  // namespace
}  // namespace molta::test
