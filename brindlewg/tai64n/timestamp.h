#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace brindlex::tai64n {

// A TAI64N time stamp. Its bytes order as its times do.
struct Timestamp {
  // Rounded down to about 17 ms, so that a stamp tells little about its sender's clock.
  static Timestamp At(WallTime time);

  bool After(const Timestamp& other) const { return bytes > other.bytes; }

  // The local date and time, for logs.
  std::string String() const;

  std::array<uint8_t, 12> bytes{};
};

}  // namespace brindlex::tai64n
