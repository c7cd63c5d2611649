#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/rsa.h"
#include "base/time.h"

// The value by which the API recognises a genuine client. Safe on any thread.
namespace brindlex::backend {

// Reads the first PEM block of `pem`, a SubjectPublicKeyInfo or a PKCS #1 public key.
Result<crypto::RsaPublicKey> ParseVerificationKey(std::string_view pem);

// `now`, encrypted to `key` or else to the built-in key, in Base64. No two values are equal.
Result<std::string> ClientVerification(const std::optional<crypto::RsaPublicKey>& key,
                                       WallTime now);

}  // namespace brindlex::backend
