#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlex {

using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;
using ByteVector = std::vector<uint8_t>;

// The same memory, seen as bytes or as text.
inline Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline ByteVector ToVector(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

inline void Append(ByteVector& out, Bytes bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Integers at the front of a view, in big-endian (network) and little-endian order. A view that is
// too short stops the process.

template <std::unsigned_integral T>
T LoadBig(Bytes in) {
  CHECK(in.size() >= sizeof(T));
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | in[i]);
  return value;
}

template <std::unsigned_integral T>
T LoadLittle(Bytes in) {
  CHECK(in.size() >= sizeof(T));
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | in[i]);
  return value;
}

template <std::unsigned_integral T>
void StoreBig(MutableBytes out, T value) {
  CHECK(out.size() >= sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

template <std::unsigned_integral T>
void StoreLittle(MutableBytes out, T value) {
  CHECK(out.size() >= sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <std::unsigned_integral T>
void AppendBig(ByteVector& out, T value) {
  out.resize(out.size() + sizeof(T));
  StoreBig(MutableBytes(out).last(sizeof(T)), value);
}

}  // namespace brindlex
