#include "base/crypto/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace brindlex::crypto {

void Initialise() {
  // A function-local static: a thread that comes second waits until the first has finished.
  static const bool initialised = [] {
    Require(OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1);
    return true;
  }();
  (void)initialised;
}

namespace {

// A program may start threads before it first asks for cryptography.
[[maybe_unused]] const bool initialised_at_load = (Initialise(), true);

}  // namespace

void Require(bool succeeded, std::source_location where) {
  if (succeeded) return;

  const char* reason = ERR_reason_error_string(ERR_get_error());
  std::fprintf(stderr, "%s:%u: crypto: %s\n", where.file_name(), where.line(),
               reason != nullptr ? reason : "invalid argument");
  std::abort();
}

}  // namespace brindlex::crypto
