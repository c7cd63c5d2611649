/*
 * Checks an Ed25519 signature with OpenSSL, turning wrong sizes away first so that Require guards
 * only the setup.
 */
#include "base/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/crypto/openssl.h"

namespace brindlex::crypto {

bool Ed25519Verify(Bytes public_key, Bytes message, Bytes signature) {
  Initialise();
  if (public_key.size() != kEd25519PublicKeySize) return false;
  if (signature.size() != kEd25519SignatureSize) return false;

  const Owned<EVP_PKEY, EVP_PKEY_free> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  Require(key && context);
  // The digest stays null because Ed25519 does its own hashing.
  Require(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1);

  const int verdict = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                       message.data(), message.size());
  // Errors left queued would show up as the reason of a later, unrelated Require.
  ERR_clear_error();
  return verdict == 1;
}

}  // namespace brindlex::crypto
