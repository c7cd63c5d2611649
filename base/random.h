#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace brindlex {

// Fills `out` from the operating system's generator: for keys, nonces and whatever an observer must
// not predict. Stops the process if the system cannot. Safe on any thread.
void RandomBytes(MutableBytes out);

template <size_t Size>
std::array<uint8_t, Size> RandomArray() {
  std::array<uint8_t, Size> bytes{};
  RandomBytes(bytes);
  return bytes;
}

// Unpredictable and uniform in [0, bound), which must not be empty.
uint64_t SecureRandomBelow(uint64_t bound);

// A quick generator for jitter and shuffling, never for secrets. Every instance draws on its
// thread's own state, and suits the standard algorithms.
class FastRandom {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }

  result_type operator()() const;
};

// Uniform in [0, bound), which must not be empty; from FastRandom.
uint64_t RandomBelow(uint64_t bound);

}  // namespace brindlex
