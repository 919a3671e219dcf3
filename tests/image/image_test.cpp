// The embedded image. Its length and alphabet are checked when it is
// compiled in; here, the record layout the emulated loader reads.
#include <gtest/gtest.h>

#include "image.h"

namespace molta {
namespace {

TEST(Image, IsRecordsWithGoodChecksEndingInTheEndRecord) {
  const std::string_view img = FirmwareImage();
  ASSERT_EQ(img.size(), static_cast<size_t>(kImageLength));
  auto value = [&](size_t i) { return img.at(i) - 'K'; };
  size_t pos = 0;
  int records = 0, shortRecords = 0, longRecords = 0;
  bool sawEnd = false;
  while (pos < img.size()) {
    ASSERT_FALSE(sawEnd) << "letters after the end record at " << pos;
    const int length = value(pos);
    int sum = length;
    for (int i = 1; i <= length; ++i) sum += value(pos + i);
    sum %= 256;
    ASSERT_EQ(value(pos + length + 1), sum / 16) << "record " << records;
    ASSERT_EQ(value(pos + length + 2), sum % 16) << "record " << records;
    if (length == 0) sawEnd = true;
    else if (length == 13) ++shortRecords;
    else if (length == 14) ++longRecords;
    else FAIL() << "record " << records << " holds " << length << " data letters";
    pos += static_cast<size_t>(length) + 3;
    ++records;
  }
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(img.substr(img.size() - 3), "KKK");
  // One "#" per record plus the handshake.
  EXPECT_EQ(records + 1, ExpectedAcks);
  EXPECT_GT(shortRecords, 0);
  EXPECT_GT(longRecords, 0);
}

}  // namespace
}  // namespace molta
