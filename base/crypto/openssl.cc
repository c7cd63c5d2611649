#include "base/crypto/openssl.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace brindlex::crypto {

void Require(bool succeeded, std::source_location where) {
  if (succeeded) return;

  const char* reason = ERR_reason_error_string(ERR_get_error());
  std::fprintf(stderr, "%s:%u: crypto: %s\n", where.file_name(), where.line(),
               reason != nullptr ? reason : "invalid argument");
  std::abort();
}

}  // namespace brindlex::crypto
