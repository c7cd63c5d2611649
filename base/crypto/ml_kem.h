#pragma once

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/crypto/secret.h"

struct evp_pkey_st;

// The key encapsulation mechanism of FIPS 203. Safe on any thread.
namespace brindlex::crypto {

enum class MlKem { k768, k1024 };

// A decapsulation key. Copies share it, and the last of them wipes it.
class MlKemKey {
 public:
  // A fresh key from the secure random source.
  explicit MlKemKey(MlKem parameters);

  // The key that a seed determines: the standard's d, then z.
  MlKemKey(MlKem parameters, const Secret<64>& seed);

  // The public half, for the other side to encapsulate to.
  ByteVector EncapsulationKey() const;

  // The shared secret, or nothing for a ciphertext of the wrong size. By design, a forged
  // ciphertext of the right size gives a secret that nobody else has.
  std::optional<Secret<32>> Decapsulate(Bytes ciphertext) const;

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

struct Encapsulation {
  ByteVector ciphertext;
  Secret<32> secret;
};

// A fresh secret for the holder of `encapsulation_key`, or nothing if that is no valid key.
std::optional<Encapsulation> Encapsulate(MlKem parameters, Bytes encapsulation_key);

}  // namespace brindlex::crypto
