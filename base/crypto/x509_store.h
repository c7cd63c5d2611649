#pragma once

#include <openssl/x509_vfy.h>

#include <string_view>

#include "base/crypto/x509.h"

namespace brindlex::crypto {

// VerifyChain for roots, and a time, that are already in an OpenSSL store.
Result<> VerifyChainInStore(Chain chain, X509_STORE& store, std::string_view server_name);

}  // namespace brindlex::crypto
