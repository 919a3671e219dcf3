// The page's own files (page/), compiled into molta-station: it needs
// nothing from elsewhere, and a station is often off the internet.
#pragma once

#include <string_view>

namespace molta::station {

std::string_view PageHtml();
std::string_view PageScript();
std::string_view PageStyle();

}  // namespace molta::station
