#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"

struct evp_pkey_st;

namespace brindlex::crypto {

inline const Error kErrNotRsa{"the key is of another kind than RSA"};

// Cheap to copy and safe on any thread.
class RsaPublicKey {
 public:
  // Reads a SubjectPublicKeyInfo or a PKCS #1 key. A well-formed key of another algorithm fails
  // with kErrNotRsa.
  static Result<RsaPublicKey> FromDer(Bytes der);

  // RSA-OAEP with SHA-1 as the hash and in MGF1, and an empty label. Fails for a plaintext that is
  // too long for the key.
  Result<ByteVector> EncryptOaepSha1(Bytes plaintext) const;

 private:
  explicit RsaPublicKey(evp_pkey_st* owned);

  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace brindlex::crypto
