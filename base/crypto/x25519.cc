/*
 * Makes X25519 keys and agrees on secrets through OpenSSL. Keys are held as raw bytes and imported
 * anew for each operation.
 */
#include "base/crypto/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/crypto/openssl.h"

namespace brindlex::crypto {
namespace {

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

Key Import(const X25519Private& key) {
  Key imported(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size()));
  Require(imported != nullptr);
  return imported;
}

}  // namespace

X25519Private NewX25519Key() {
  Initialise();
  X25519Private key;
  Require(RAND_priv_bytes(key.data(), static_cast<int>(key.size())) == 1);
  ClampX25519(key);
  return key;
}

void ClampX25519(X25519Private& key) {
  // Clears the low three bits, so the scalar is a multiple of 8, then clears the top bit and sets
  // the one below. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  key.front() &= 0xF8;
  key.back() &= 0x7F;
  key.back() |= 0x40;
}

X25519Public X25519PublicKey(const X25519Private& key) {
  Initialise();
  X25519Public result;
  size_t size = result.size();
  // The imported key is a temporary that lives to the end of this statement, long enough for the
  // call.
  Require(EVP_PKEY_get_raw_public_key(Import(key).get(), result.data(), &size) == 1);
  return result;
}

std::optional<Secret<32>> X25519(const X25519Private& key, const X25519Public& peer) {
  Initialise();
  const Key ours = Import(key);
  const Key theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new(ours.get(), nullptr));
  Require(theirs && context && EVP_PKEY_derive_init(context.get()) == 1);

  Secret<32> secret;
  size_t size = secret.size();
  // The zero check holds whether or not OpenSSL itself refuses such a result.
  if (EVP_PKEY_derive_set_peer(context.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &size) != 1 || secret.IsZero()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return secret;
}

}  // namespace brindlex::crypto
