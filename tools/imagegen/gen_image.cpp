// Writes the stand-in firmware image that MOLTA carries and the emulated
// KOLMEX reads: 3,456 records, each a length letter, that many data letters
// and two check letters, over the letters "K".."Z" (values 0..15). The last
// record is the empty end record "KKK". Data records hold 13 or 14 data
// letters (16 or 17 letters in all), spread evenly through the file, so the
// image is exactly 57,599 letters long. The data comes from a fixed-seed
// generator: every run writes the same file.
//
// Usage: gen_image > src/image/kolmex.img
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace {

constexpr int kRecords = 3456;           // the end record included
constexpr int kDataRecords = kRecords - 1;
constexpr int kImageLength = 57599;
constexpr int kLongRecords = kImageLength - 3 - kDataRecords * 16;  // 17-letter records

char Letter(int value) { return static_cast<char>('K' + value); }

void AppendRecord(std::string& out, const std::string& values) {
  int sum = static_cast<int>(values.size());
  out += Letter(static_cast<int>(values.size()));
  for (char v : values) {
    sum += v;
    out += Letter(v);
  }
  sum %= 256;
  out += Letter(sum / 16);
  out += Letter(sum % 16);
}

}  // namespace

int main() {
  std::mt19937 rng(20261211u);
  std::uniform_int_distribution<int> nibble(0, 15);
  std::string image;
  for (int i = 0; i < kDataRecords; ++i) {
    // Bresenham-style spread of the long records through the file.
    const bool longRecord = (static_cast<long>(i + 1) * kLongRecords) / kDataRecords >
                            (static_cast<long>(i) * kLongRecords) / kDataRecords;
    std::string values(longRecord ? 14 : 13, '\0');
    for (char& v : values) v = static_cast<char>(nibble(rng));
    AppendRecord(image, values);
  }
  AppendRecord(image, "");
  if (image.size() != kImageLength) {
    std::fprintf(stderr, "gen_image: made %zu letters, want %d\n", image.size(), kImageLength);
    return 1;
  }
  std::fwrite(image.data(), 1, image.size(), stdout);
  return 0;
}
