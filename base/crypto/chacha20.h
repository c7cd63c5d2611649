#pragma once

#include <cstddef>
#include <memory>

#include "base/bytes.h"

struct evp_cipher_ctx_st;

namespace brindlex::crypto {

inline constexpr size_t kChaCha20KeySize = 32;
inline constexpr size_t kChaCha20NonceSize = 12;
inline constexpr size_t kXChaCha20NonceSize = 24;

// The bare ChaCha20 keystream (RFC 8439), which authenticates nothing. The cipher context is kept
// between calls and wiped with the object. One thread at a time.
class ChaCha20 {
 public:
  explicit ChaCha20(Bytes key);

  void SetKey(Bytes key);

  // XORs the keystream of `nonce`, from its first byte on, onto `data`.
  void Xor(Bytes nonce, MutableBytes data);

 private:
  std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st*)> context_;
};

// XChaCha20-Poly1305, whose 24-byte nonce is long enough to be drawn at random. Otherwise as
// Aead::Seal and Aead::Open; safe on any thread.
void XChaChaSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes associated, MutableBytes out);
[[nodiscard]] bool XChaChaOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes associated,
                               MutableBytes out);

}  // namespace brindlex::crypto
