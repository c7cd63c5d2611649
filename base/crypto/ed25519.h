#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace brindlex::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Whether `signature` is the key's Ed25519 signature (RFC 8032) of `message`. A key or signature of
// the wrong size is simply not valid. Safe on any thread.
[[nodiscard]] bool Ed25519Verify(Bytes public_key, Bytes message, Bytes signature);

}  // namespace brindlex::crypto
