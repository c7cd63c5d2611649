/*
 * Reads RSA public keys from DER and encrypts short messages with them. The parsed key is shared
 * between copies, and each encryption makes its own context.
 */
#include "base/crypto/rsa.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/crypto/openssl.h"

namespace brindlex::crypto {

RsaPublicKey::RsaPublicKey(EVP_PKEY* owned) : key_(owned, EVP_PKEY_free) {}

Result<RsaPublicKey> RsaPublicKey::FromDer(Bytes der) {
  Initialise();
  const auto size = static_cast<long>(der.size());  // NOLINT(google-runtime-int)
  const uint8_t* cursor = der.data();
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &cursor, size);
  if (!parsed) {
    // The second attempt, for PKCS #1, starts again from the first byte. Errors of a failed first
    // attempt are cleared below even if this one succeeds.
    cursor = der.data();
    parsed = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, size);
  }
  ERR_clear_error();
  if (!parsed) return Error("rsa: malformed public key");

  // Takes ownership before the kind is checked, so the early return frees the key.
  RsaPublicKey key(parsed);
  if (!EVP_PKEY_is_a(parsed, "RSA")) return kErrNotRsa;
  return key;
}

Result<ByteVector> RsaPublicKey::EncryptOaepSha1(Bytes plaintext) const {
  const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> operation(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  Require(operation && EVP_PKEY_encrypt_init(operation.get()) == 1);
  Require(EVP_PKEY_CTX_set_rsa_padding(operation.get(), RSA_PKCS1_OAEP_PADDING) == 1);
  Require(EVP_PKEY_CTX_set_rsa_oaep_md(operation.get(), EVP_sha1()) == 1);
  Require(EVP_PKEY_CTX_set_rsa_mgf1_md(operation.get(), EVP_sha1()) == 1);

  // The ciphertext is as long as the modulus. A 2048-bit key gives 256 bytes and takes at most 256
  // - 2 * 20 - 2 = 214 of plaintext.
  auto size = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
  ByteVector ciphertext(size);
  if (EVP_PKEY_encrypt(operation.get(), ciphertext.data(), &size, plaintext.data(),
                       plaintext.size()) != 1) {
    ERR_clear_error();
    return Error("rsa: the key cannot encrypt this message");
  }
  return ciphertext;
}

}  // namespace brindlex::crypto
