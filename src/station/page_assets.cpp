/*
 * Each function returns one page file, which the build compiles in as a string literal included
 * into a static array.
 */
#include "page_assets.h"

namespace molta::station {

std::string_view PageHtml() {
  static constexpr char text[] =
#include "page_html.inc"
      ;
  // sizeof also counts the literal's closing null, hence the minus one.
  return {text, sizeof text - 1};
}

std::string_view PageScript() {
  static constexpr char text[] =
#include "page_js.inc"
      ;
  return {text, sizeof text - 1};
}

std::string_view PageStyle() {
  static constexpr char text[] =
#include "page_css.inc"
      ;
  return {text, sizeof text - 1};
}

}  // namespace molta::station
