#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace brindlex::crypto {

// Overwrites `bytes` with zeros in a way the optimiser cannot remove.
void Wipe(MutableBytes bytes);

// Compares in a time that depends on the lengths only. Different lengths are unequal.
bool ConstantTimeEqual(Bytes a, Bytes b);

// Whether every byte is zero, in a time that depends on the length only.
bool ConstantTimeIsZero(Bytes bytes);

// Key material of a fixed size: starts as zeros, compares in constant time, and wipes itself when
// it goes, as does every copy.
template <size_t N>
struct Secret : std::array<uint8_t, N> {
  Secret() : std::array<uint8_t, N>{} {}
  explicit Secret(const std::array<uint8_t, N>& bytes) : std::array<uint8_t, N>(bytes) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { Clear(); }

  void Clear() { Wipe(*this); }
  bool IsZero() const { return ConstantTimeIsZero(*this); }

  friend bool operator==(const Secret& a, const Secret& b) { return ConstantTimeEqual(a, b); }
};

}  // namespace brindlex::crypto
