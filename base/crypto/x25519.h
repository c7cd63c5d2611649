#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/crypto/secret.h"

// Diffie-Hellman over Curve25519 (RFC 7748). Safe on any thread.
namespace brindlex::crypto {

using X25519Private = Secret<32>;
using X25519Public = std::array<uint8_t, 32>;

// A fresh, clamped private key from the secure random source.
X25519Private NewX25519Key();

// Sets and clears the bits that the curve fixes in every private key.
void ClampX25519(X25519Private& key);

X25519Public X25519PublicKey(const X25519Private& key);

// The shared secret, or nothing when `peer` is a point of low order, which would make it all zeros.
std::optional<Secret<32>> X25519(const X25519Private& key, const X25519Public& peer);

}  // namespace brindlex::crypto
