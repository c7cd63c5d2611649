#include "base/crypto/secret.h"

#include <openssl/crypto.h>

namespace brindlex::crypto {

void Wipe(MutableBytes bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool ConstantTimeEqual(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ConstantTimeIsZero(Bytes bytes) {
  // Volatile, so that the loop cannot be turned into one that stops at the first set bit.
  volatile uint8_t seen = 0;
  for (uint8_t byte : bytes) seen = seen | byte;
  return seen == 0;
}

}  // namespace brindlex::crypto
