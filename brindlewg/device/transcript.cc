#include "brindlewg/device/transcript.h"

#include <algorithm>

#include "base/crypto/aead.h"
#include "base/crypto/hash.h"

namespace brindlex::device {
namespace {

using Key = Transcript::Key;

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";

// The hash of the initial chaining key and the protocol's identifier.
constexpr std::array<uint8_t, 32> kInitialHash = {
    0x22, 0x11, 0xb3, 0x61, 0x08, 0x1a, 0xc5, 0x66, 0x69, 0x12, 0x43, 0xdb, 0x45, 0x8a, 0xd5, 0x32,
    0x2d, 0x9c, 0x6c, 0x66, 0x22, 0x93, 0xe8, 0xb7, 0x0e, 0xe1, 0x9c, 0x65, 0xba, 0x07, 0x9e, 0xf3};

constexpr std::array<uint8_t, crypto::kAeadNonceSize> kZeroNonce{};

template <size_t Count>
std::array<Key, Count> Kdf(const Key& chain_key, Bytes input) {
  constexpr size_t kKeySize = sizeof(Key);
  crypto::Secret<Count * kKeySize> output;
  crypto::Hkdf(crypto::Hash::kBlake2s, chain_key, input, {}, output);

  std::array<Key, Count> keys;
  for (size_t i = 0; i < Count; ++i) std::copy_n(&output[i * kKeySize], kKeySize, keys[i].begin());
  return keys;
}

}  // namespace

Transcript Transcript::Begin(const NoisePublicKey& responder) {
  Transcript transcript;
  transcript.chain_key_ = Key(crypto::Blake2s({AsBytes(kConstruction)}));
  transcript.hash_ = Key(kInitialHash);
  transcript.MixHash(responder);
  return transcript;
}

void Transcript::MixHash(Bytes data) { hash_ = Key(crypto::Blake2s({hash_, data})); }

void Transcript::MixEphemeral(const NoisePublicKey& ephemeral) {
  MixHash(ephemeral);
  MixKey(ephemeral);
}

void Transcript::MixKey(Bytes secret) {
  const auto [chain_key, cipher_key] = Kdf<2>(chain_key_, secret);
  chain_key_ = chain_key;
  cipher_key_ = cipher_key;
}

void Transcript::MixPresharedKey(const NoisePresharedKey& key) {
  const auto [chain_key, tau, cipher_key] = Kdf<3>(chain_key_, key);
  chain_key_ = chain_key;
  cipher_key_ = cipher_key;
  MixHash(tau);
}

bool Transcript::MixSharedSecret(const NoisePrivateKey& ours, const NoisePublicKey& theirs) {
  const std::optional<Key> secret = crypto::X25519(ours, theirs);
  if (secret) MixKey(*secret);
  return secret.has_value();
}

void Transcript::Seal(Bytes plaintext, MutableBytes sealed) {
  crypto::Aead aead(crypto::Aead::kChaCha20Poly1305, cipher_key_);
  aead.Seal(kZeroNonce, plaintext, hash_, sealed);
  MixHash(sealed);
}

bool Transcript::Open(Bytes sealed, MutableBytes plaintext) {
  crypto::Aead aead(crypto::Aead::kChaCha20Poly1305, cipher_key_);
  if (!aead.Open(kZeroNonce, sealed, hash_, plaintext)) return false;
  MixHash(sealed);
  return true;
}

std::array<Key, 2> Transcript::Split() const { return Kdf<2>(chain_key_, {}); }

}  // namespace brindlex::device
