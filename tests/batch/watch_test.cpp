// --watch's choice of what to load and what to drop, look by look, on
// adapters whose nodes are files of the test's own.
#include "watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace molta::test {
namespace {

using batch::AdapterWatch;

// An adapter pulled while a look lists it: its node goes between the
// listing and the look's own check of it. It is gone, and its load is
// dropped; it is not a new adapter to report and load again.
TEST(BatchWatch, AnAdapterPulledDuringALookIsDroppedNotLoadedAgain) {
  char dir[] = "/tmp/molta-watch-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  SerialDevice d;
  d.name = "/dev/ttyUSB0";
  d.kernelName = "ttyUSB0";
  d.node = std::string(dir) + "/ttyUSB0";
  d.rdev = 0x1234;
  d.linked = true;
  std::ofstream(d.node) << "";

  AdapterWatch watch(std::chrono::milliseconds(1500));
  const auto now = AdapterWatch::Clock::now();
  const AdapterWatch::Step first = watch.Look({d}, now);
  ASSERT_EQ(first.start.size(), 1u);
  watch.Loading(d, 7);

  std::filesystem::remove(d.node);  // pulled: listed a moment ago, gone now
  const AdapterWatch::Step pulled = watch.Look({d}, now + std::chrono::milliseconds(250));
  EXPECT_TRUE(pulled.start.empty()) << "reported and loaded again as it goes";
  EXPECT_EQ(pulled.drop, std::vector<int>{7});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace molta::test
