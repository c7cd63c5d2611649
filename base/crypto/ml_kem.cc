/*
 * Makes ML-KEM keys and runs both sides of the exchange through OpenSSL. Every key grows from a
 * 64-byte seed, random or given. Encapsulate turns the public bytes from EncapsulationKey into a
 * ciphertext and a secret, and Decapsulate recovers that secret. Bad input from the other side
 * gives nullopt, while a failed setup stops the process.
 */
#include "base/crypto/ml_kem.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/crypto/openssl.h"
#include "base/random.h"

namespace brindlex::crypto {
namespace {

using Operation = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

const char* NameOf(MlKem parameters) {
  return parameters == MlKem::k768 ? "ML-KEM-768" : "ML-KEM-1024";
}

Secret<64> RandomSeed() {
  Secret<64> seed;
  RandomBytes(seed);
  return seed;
}

}  // namespace

// The temporary seed lives until the other constructor returns, and is then wiped.
MlKemKey::MlKemKey(MlKem parameters) : MlKemKey(parameters, RandomSeed()) {}

MlKemKey::MlKemKey(MlKem parameters, const Secret<64>& seed) {
  Initialise();
  // OpenSSL only reads through the pointer.
  const OSSL_PARAM options[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_KEM_SEED,
                                        const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  const Operation operation(EVP_PKEY_CTX_new_from_name(nullptr, NameOf(parameters), nullptr));
  Require(operation && EVP_PKEY_keygen_init(operation.get()) == 1 &&
          EVP_PKEY_CTX_set_params(operation.get(), options) == 1);

  EVP_PKEY* key = nullptr;
  Require(EVP_PKEY_generate(operation.get(), &key) == 1);
  // The deleter is stored with the pointer, so the header needs no OpenSSL declarations.
  key_.reset(key, EVP_PKEY_free);
}

ByteVector MlKemKey::EncapsulationKey() const {
  size_t size = 0;
  // Without a buffer the call only reports the size; the second call fills the key in.
  Require(EVP_PKEY_get_raw_public_key(key_.get(), nullptr, &size) == 1);
  ByteVector key(size);
  Require(EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &size) == 1);
  return key;
}

std::optional<Secret<32>> MlKemKey::Decapsulate(Bytes ciphertext) const {
  // Each call has a context of its own, so concurrent calls share nothing but the key.
  const Operation operation(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  Require(operation && EVP_PKEY_decapsulate_init(operation.get(), nullptr) == 1);

  Secret<32> secret;
  size_t size = secret.size();
  if (EVP_PKEY_decapsulate(operation.get(), secret.data(), &size, ciphertext.data(),
                           ciphertext.size()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return secret;
}

std::optional<Encapsulation> Encapsulate(MlKem parameters, Bytes encapsulation_key) {
  Initialise();
  const Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new_raw_public_key_ex(
      nullptr, NameOf(parameters), nullptr, encapsulation_key.data(), encapsulation_key.size()));
  // Emptiness is tested apart from OpenSSL's answer, so an empty key never gets further.
  if (!key || encapsulation_key.empty()) {
    ERR_clear_error();
    return std::nullopt;
  }

  const Operation operation(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  Require(operation && EVP_PKEY_encapsulate_init(operation.get(), nullptr) == 1);

  Encapsulation result;
  size_t size = 0;
  size_t secret_size = 0;
  // This call only asks for the sizes. The secret's is checked before the second call writes into
  // the fixed 32-byte array.
  Require(EVP_PKEY_encapsulate(operation.get(), nullptr, &size, nullptr, &secret_size) == 1);
  Require(secret_size == result.secret.size());
  result.ciphertext.resize(size);
  Require(EVP_PKEY_encapsulate(operation.get(), result.ciphertext.data(), &size,
                               result.secret.data(), &secret_size) == 1);
  return result;
}

}  // namespace brindlex::crypto
