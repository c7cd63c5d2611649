#include "base/crypto/ml_kem.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/crypto/openssl.h"

namespace brindlex::crypto {
namespace {

using Operation = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

const char* NameOf(MlKem parameters) {
  return parameters == MlKem::k768 ? "ML-KEM-768" : "ML-KEM-1024";
}

}  // namespace

MlKemKey::MlKemKey(MlKem parameters)
    : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, NameOf(parameters)), EVP_PKEY_free) {
  Require(key_ != nullptr);
}

ByteVector MlKemKey::EncapsulationKey() const {
  size_t size = 0;
  Require(EVP_PKEY_get_raw_public_key(key_.get(), nullptr, &size) == 1);
  ByteVector key(size);
  Require(EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &size) == 1);
  return key;
}

std::optional<Secret<32>> MlKemKey::Decapsulate(Bytes ciphertext) const {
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
  const Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new_raw_public_key_ex(
      nullptr, NameOf(parameters), nullptr, encapsulation_key.data(), encapsulation_key.size()));
  if (!key || encapsulation_key.empty()) {
    ERR_clear_error();
    return std::nullopt;
  }

  const Operation operation(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  Require(operation && EVP_PKEY_encapsulate_init(operation.get(), nullptr) == 1);

  Encapsulation result;
  size_t size = 0;
  size_t secret_size = 0;
  Require(EVP_PKEY_encapsulate(operation.get(), nullptr, &size, nullptr, &secret_size) == 1);
  Require(secret_size == result.secret.size());
  result.ciphertext.resize(size);
  Require(EVP_PKEY_encapsulate(operation.get(), result.ciphertext.data(), &size,
                               result.secret.data(), &secret_size) == 1);
  return result;
}

}  // namespace brindlex::crypto
