/*
 * Seals and opens messages with one reusable OpenSSL cipher context. The constructor fixes the
 * algorithm and SetKey the key; Transform then sets nonce and direction for each message and runs
 * the data through. Seal reads the tag out after finishing, whereas Open must supply it before.
 */
#include "base/crypto/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>

#include "base/crypto/openssl.h"
#include "base/crypto/secret.h"

namespace brindlex::crypto {
namespace {

// Tells EVP_CipherInit_ex2 to leave the direction as it is.
constexpr int kKeepDirection = -1;

const EVP_CIPHER* Cipher(Aead::Algorithm algorithm) {
  // Indexed by Algorithm, so the order must match that enum. The ciphers are fetched once, on
  // first use, and kept.
  static const std::array ciphers = {
      EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
      EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
  };
  return ciphers[algorithm];
}

// OSSL_PARAM holds only a mutable pointer, hence the cast. Seal has the tag written through it,
// while Open only has it read.
std::array<OSSL_PARAM, 2> TagParams(const uint8_t* tag) {
  return {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag),
                                            kAeadTagSize),
          OSSL_PARAM_construct_end()};
}

// These are stream modes: finishing yields no bytes, only the tag or the verdict on it.
bool Finish(EVP_CIPHER_CTX* context) {
  uint8_t unused = 0;
  int written = 0;
  return EVP_CipherFinal_ex(context, &unused, &written) == 1;
}

}  // namespace

Aead::Aead(Algorithm algorithm, Bytes key)
    : context_(Initialised(EVP_CIPHER_CTX_new), EVP_CIPHER_CTX_free) {
  Require(context_ != nullptr);
  // The cipher is set without a key first, because SetKey asks the context for the key length.
  Require(EVP_EncryptInit_ex2(context_.get(), Cipher(algorithm), nullptr, nullptr, nullptr) == 1);
  SetKey(key);
}

void Aead::SetKey(Bytes key) {
  EVP_CIPHER_CTX* context = context_.get();
  Require(static_cast<int>(key.size()) == EVP_CIPHER_CTX_get_key_length(context));
  Require(EVP_CipherInit_ex2(context, nullptr, key.data(), nullptr, kKeepDirection, nullptr) == 1);
}

void Aead::Seal(Bytes nonce, Bytes plaintext, Bytes associated, MutableBytes out) {
  Require(out.size() == plaintext.size() + kAeadTagSize);

  Transform(true, nonce, plaintext, associated, out);
  Require(Finish(context_.get()));

  auto params = TagParams(out.last(kAeadTagSize).data());
  Require(EVP_CIPHER_CTX_get_params(context_.get(), params.data()) == 1);
}

bool Aead::Open(Bytes nonce, Bytes sealed, Bytes associated, MutableBytes out) {
  // This also keeps the subtraction below from wrapping around.
  if (sealed.size() < kAeadTagSize) return false;
  Require(out.size() == sealed.size() - kAeadTagSize);

  Transform(false, nonce, sealed.first(out.size()), associated, out);

  const auto params = TagParams(sealed.last(kAeadTagSize).data());
  // Finishing compares the computed tag with this one, so it has to be set first.
  Require(EVP_CIPHER_CTX_set_params(context_.get(), params.data()) == 1);
  if (Finish(context_.get())) return true;

  // Transform has already written the decrypted bytes, before the tag was checked.
  Wipe(out);
  return false;
}

void Aead::Transform(bool seal, Bytes nonce, Bytes input, Bytes associated, MutableBytes out) {
  EVP_CIPHER_CTX* context = context_.get();
  Require(nonce.size() == kAeadNonceSize);
  // The null cipher and key keep those already set.
  Require(EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), seal, nullptr) == 1);

  const auto update = [context](Bytes from, uint8_t* to) {
    if (from.empty()) return;
    int written = 0;
    const int size = static_cast<int>(from.size());
    Require(EVP_CipherUpdate(context, to, &written, from.data(), size) == 1);
  };
  // A null output marks the bytes as associated data, which has to go in before the message.
  update(associated, nullptr);
  update(input, out.data());
}

}  // namespace brindlex::crypto
