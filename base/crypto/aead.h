#pragma once

#include <cstddef>
#include <memory>

#include "base/bytes.h"

struct evp_cipher_ctx_st;

namespace brindlex::crypto {

inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

// Authenticated encryption with a 12-byte nonce and a 16-byte tag. The cipher context is kept, so
// sealing, opening and changing the key allocate nothing; it is wiped with the object. One thread
// at a time. A key, nonce or output of the wrong size stops the process.
class Aead {
 public:
  enum Algorithm { kChaCha20Poly1305, kAes128Gcm, kAes256Gcm };

  Aead(Algorithm algorithm, Bytes key);

  void SetKey(Bytes key);

  // Writes the ciphertext and then the tag to `out`, which is kAeadTagSize longer than `plaintext`
  // and either starts where it does or lies apart from it.
  void Seal(Bytes nonce, Bytes plaintext, Bytes associated, MutableBytes out);

  // The reverse of Seal: `out` is kAeadTagSize shorter than `sealed`. Returns false, with `out`
  // wiped, when the message is not authentic or is shorter than a tag.
  [[nodiscard]] bool Open(Bytes nonce, Bytes sealed, Bytes associated, MutableBytes out);

 private:
  void Transform(bool seal, Bytes nonce, Bytes input, Bytes associated, MutableBytes out);

  std::unique_ptr<evp_cipher_ctx_st, void (*)(evp_cipher_ctx_st*)> context_;
};

}  // namespace brindlex::crypto
