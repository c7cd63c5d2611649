#include "base/crypto/openssl.h"
#include "base/crypto/x509.h"
#include "base/crypto/x509_store.h"

namespace brindlex::crypto {

// The roots are those in /etc/ssl and, as usual on Linux, in the file that SSL_CERT_FILE names.
Result<> VerifyChainWithSystemRoots(Chain chain, std::string_view server_name) {
  Initialise();
  const Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Require(store && X509_STORE_set_default_paths(store.get()) == 1);
  return VerifyChainInStore(chain, *store, server_name);
}

}  // namespace brindlex::crypto
