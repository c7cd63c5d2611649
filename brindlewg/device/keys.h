#pragma once

#include <string_view>

#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "base/error.h"

namespace brindlex::device {

using NoisePublicKey = crypto::X25519Public;

// All zeros stands for "none" in each of these.
using NoisePrivateKey = crypto::X25519Private;
using NoisePresharedKey = crypto::Secret<32>;
using HeaderCipherKey = crypto::Secret<32>;

// A key of any of the four kinds from exactly 64 hex digits.
Result<crypto::Secret<32>> KeyFromHex(std::string_view text);

// Clamped, unless it is all zeros.
Result<NoisePrivateKey> PrivateKeyFromMaybeZeroHex(std::string_view text);

// A device's static key pair; all zeros until it is given one.
struct Identity {
  static Identity Of(const NoisePrivateKey& key) { return {key, crypto::X25519PublicKey(key)}; }

  NoisePrivateKey private_key;
  NoisePublicKey public_key{};
};

}  // namespace brindlex::device
