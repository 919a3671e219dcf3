// Which of "COM1".."COM8" the operator means, in one type. The window's
// port selector counts its items from 0, the operator's names and the
// engine's port number from 1, and COMn's own node is /dev/ttyS<n-1>: each
// form comes from here, and a ComNumber is always one of the eight.
// Plain C++, no dependencies.
#pragma once

#include <array>
#include <cctype>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace molta {

class ComNumber {
 public:
  static constexpr int kCount = 8;

  // COM1, until told otherwise.
  constexpr ComNumber() = default;
  // n in 1..8; nothing otherwise.
  static constexpr std::optional<ComNumber> Of(int n) {
    if (n < 1 || n > kCount) return std::nullopt;
    return ComNumber(n);
  }
  // The port selector's item `index`, 0..7.
  static constexpr std::optional<ComNumber> AtIndex(int index) { return Of(index + 1); }
  // "COM3" in any case gives COM3. `comLike`, when given, tells whether the
  // text was "COM" and digits at all, so that "COM9" can be told from a path.
  static std::optional<ComNumber> Parse(std::string_view text, bool* comLike = nullptr) {
    bool like = text.size() > 3;
    for (std::size_t i = 0; like && i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      like = i < 3 ? std::toupper(c) == "COM"[i] : std::isdigit(c) != 0;
    }
    if (comLike) *comLike = like;
    if (!like || text.size() > 5) return std::nullopt;
    return Of(std::stoi(std::string(text.substr(3))));
  }
  // COM1..COM8, in order.
  static constexpr std::array<ComNumber, kCount> All() {
    std::array<ComNumber, kCount> all{};
    for (int i = 0; i < kCount; ++i) all[static_cast<std::size_t>(i)] = ComNumber(i + 1);
    return all;
  }

  constexpr int Number() const { return n_; }     // 1..8
  constexpr int Index() const { return n_ - 1; }  // 0..7
  std::string Name() const { return "COM" + std::to_string(n_); }
  // Its own node's name, "ttyS2" for COM3.
  std::string Node() const { return "ttyS" + std::to_string(n_ - 1); }

  constexpr auto operator<=>(const ComNumber&) const = default;

 private:
  constexpr explicit ComNumber(int n) : n_(n) {}
  int n_ = 1;
};

}  // namespace molta
