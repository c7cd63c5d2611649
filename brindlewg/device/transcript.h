#pragma once

#include <array>

#include "base/bytes.h"
#include "base/crypto/secret.h"
#include "brindlewg/device/keys.h"

namespace brindlex::device {

// Noise's symmetric state: the hash and chaining key that both sides build up over a handshake, and
// the cipher key that follows from them. A value that wipes itself.
class Transcript {
 public:
  using Key = crypto::Secret<32>;

  // The state in which a handshake with that responder begins.
  static Transcript Begin(const NoisePublicKey& responder);

  void MixEphemeral(const NoisePublicKey& ephemeral);
  void MixKey(Bytes secret);
  void MixPresharedKey(const NoisePresharedKey& key);

  // Mixes in the two keys' shared secret. False if `theirs` is of low order.
  [[nodiscard]] bool MixSharedSecret(const NoisePrivateKey& ours, const NoisePublicKey& theirs);

  // Each needs a key mixed in since the last, because the nonce is always zero.
  void Seal(Bytes plaintext, MutableBytes sealed);
  [[nodiscard]] bool Open(Bytes sealed, MutableBytes plaintext);

  // The transport keys: the initiator sends with the first, the responder with the second.
  std::array<Key, 2> Split() const;

 private:
  void MixHash(Bytes data);

  Key hash_;
  Key chain_key_;
  Key cipher_key_;
};

}  // namespace brindlex::device
