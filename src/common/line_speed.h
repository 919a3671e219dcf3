// The line speeds MOLTA uses, in one table: the engine's Baud, its bits per
// second, and (in the serial layer, where <termios.h> is at hand) the
// kernel's speed_t, all come from MOLTA_LINE_SPEEDS. Adding a speed is one
// entry here; the hunt's order and its status texts are the engine's own
// (engine.cpp), and the tests that name every speed take them from here.
// Plain C++, no dependencies.
#pragma once

#include <array>
#include <optional>

// X(bits) for every speed, slowest first.
#define MOLTA_LINE_SPEEDS(X) X(1200) X(2400) X(4800) X(9600)

namespace molta {

enum class Baud {
#define MOLTA_BAUD_NAME(bits) br##bits,
  MOLTA_LINE_SPEEDS(MOLTA_BAUD_NAME)
#undef MOLTA_BAUD_NAME
};

// Every speed, slowest first.
inline constexpr std::array kBauds = {
#define MOLTA_BAUD_ITEM(bits) Baud::br##bits,
    MOLTA_LINE_SPEEDS(MOLTA_BAUD_ITEM)
#undef MOLTA_BAUD_ITEM
};

// Bits per second of a speed.
constexpr int BitsOf(Baud b) {
  switch (b) {
#define MOLTA_BAUD_BITS(bits) \
  case Baud::br##bits:        \
    return bits;
    MOLTA_LINE_SPEEDS(MOLTA_BAUD_BITS)
#undef MOLTA_BAUD_BITS
  }
  return 0;
}

// The speed of `bits` per second; nothing if MOLTA does not use it.
constexpr std::optional<Baud> BaudOf(int bits) {
  for (const Baud b : kBauds)
    if (BitsOf(b) == bits) return b;
  return std::nullopt;
}

}  // namespace molta
