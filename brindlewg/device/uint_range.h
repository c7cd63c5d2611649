#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace brindlex::device {

// Decimal digits, without sign, that fit T.
template <std::unsigned_integral T>
Result<T> ParseDecimal(std::string_view text) {
  if (const std::optional<T> value = ParseInt<T>(text)) return *value;
  return Errorf("{} is not a number from 0 to {}", Quote(text), std::numeric_limits<T>::max());
}

// The numbers from `lo` to `hi`, both included. Most settings read 0-0 as "not set".
struct alignas(uint64_t) UintRange {
  // "N" or "N-M".
  static Result<UintRange> FromString(std::string_view text);
  std::string ToString() const;

  bool IsZero() const { return lo == 0 && hi == 0; }
  bool Contains(uint32_t value) const { return lo <= value && value <= hi; }
  bool Overlap(UintRange other) const { return lo <= other.hi && other.lo <= hi; }

  // Uniform, and not fit for secrets.
  uint32_t PickOne() const;

  bool operator==(const UintRange&) const = default;

  uint32_t lo = 0;
  uint32_t hi = 0;
};

// Both ends change together, and reading takes no lock.
using AtomicUintRange = std::atomic<UintRange>;
static_assert(AtomicUintRange::is_always_lock_free);

}  // namespace brindlex::device
