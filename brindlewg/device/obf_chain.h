#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace brindlex::device {

// One tag of a template.
struct Obf {
  enum Kind { kBytes, kTimestamp, kRandom, kLetters, kDigits, kData, kDataString, kDataSize };

  size_t ObfuscatedLen(size_t data_size) const;
  size_t DeobfuscatedLen(size_t variable_size) const;
  void Obfuscate(MutableBytes out, Bytes data, WallTime now) const;
  bool Deobfuscate(MutableBytes out, Bytes in) const;

  Kind kind = kBytes;
  size_t length = 0;  // of the output, for the kinds that do not carry the data
  ByteVector bytes;   // for kBytes
};

// A special-packet template such as "<b 0xc000><r 16><t>": the recipe for a datagram that goes out
// ahead of a handshake. Immutable, and so safe on any thread.
//
//   <b HEX>  these bytes             <t>     the Unix time, 4 bytes big-endian
//   <r N>    N random bytes          <d>     the data
//   <rc N>   N random letters        <ds>    the data in Base64, unpadded
//   <rd N>   N random digits         <dz N>  the data's length, N bytes big-endian
class ObfChain {
 public:
  // Text outside tags is ignored, and a text without any tag gives no chain. A template whose
  // output cannot fit a datagram is refused.
  static Result<std::optional<ObfChain>> Parse(std::string_view spec);

  // The text as it was given.
  const std::string& spec() const { return spec_; }

  // A fresh output. The device's special packets carry no data.
  ByteVector Obfuscate(Bytes data, WallTime now) const;
  size_t ObfuscatedLen(size_t data_size) const;

  // The data that an output carries, or nothing if `in` does not match the template.
  std::optional<ByteVector> Deobfuscate(Bytes in) const;

 private:
  std::string spec_;
  std::vector<Obf> obfs_;
};

}  // namespace brindlex::device
