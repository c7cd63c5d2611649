#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "base/bytes.h"

struct evp_md_ctx_st;

namespace brindlex::crypto {

enum class Hash { kSha256, kSha384, kSha512, kBlake2s, kBlake2b };

// The size of the algorithm's digest in bytes.
constexpr size_t DigestSize(Hash hash) {
  if (hash == Hash::kSha512 || hash == Hash::kBlake2b) return 64;
  return hash == Hash::kSha384 ? 48 : 32;
}

// A digest of input that arrives in pieces. One thread at a time.
class Hasher {
 public:
  explicit Hasher(Hash hash);

  Hasher& Update(Bytes input);

  // Writes the digest of the input so far, which more may follow. `out` has the digest's size.
  void Digest(MutableBytes out) const;

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

// The functions below are safe on any thread. A list of pieces counts as their concatenation, and
// `out` may overlap any input.

std::array<uint8_t, 32> Sha256(Bytes input);
std::array<uint8_t, 32> Blake2s(std::initializer_list<Bytes> pieces);

// BLAKE2s in its keyed mode with a 16-byte output. `key` has 1 to 32 bytes.
std::array<uint8_t, 16> Blake2sMac128(Bytes key, Bytes input);

// HMAC (RFC 2104). `out` has the digest's size.
void Hmac(Hash hash, Bytes key, std::initializer_list<Bytes> pieces, MutableBytes out);
std::array<uint8_t, 32> HmacSha256(Bytes key, Bytes input);

// HKDF (RFC 5869), in two halves and whole. HkdfExtract's `out` has the digest's size; the others
// fill all of `out`, which holds 1 byte to 255 digests.
void HkdfExtract(Hash hash, Bytes salt, Bytes secret, MutableBytes out);
void HkdfExpand(Hash hash, Bytes key, Bytes info, MutableBytes out);
void Hkdf(Hash hash, Bytes salt, Bytes secret, Bytes info, MutableBytes out);

}  // namespace brindlex::crypto
