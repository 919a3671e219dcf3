#include "image.h"

namespace molta {
namespace {

constexpr std::string_view kImage =
#include "image_data.inc"
    ;

// The build stops here if the data file is not a proper image.
constexpr bool AllLettersKtoZ(std::string_view s) {
  for (char c : s)
    if (c < 'K' || c > 'Z') return false;
  return true;
}
constexpr bool AllSixteenPresent(std::string_view s) {
  for (char want = 'K'; want <= 'Z'; ++want)
    if (s.find(want) == std::string_view::npos) return false;
  return true;
}
static_assert(kImage.size() == kImageLength, "kolmex.img must hold exactly 57,599 letters");
static_assert(AllLettersKtoZ(kImage), "kolmex.img may hold only the letters K..Z");
static_assert(AllSixteenPresent(kImage), "kolmex.img must use all sixteen letters K..Z");

}  // namespace

std::string_view FirmwareImage() { return kImage; }

}  // namespace molta
