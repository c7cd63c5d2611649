/*
 * Parses certificates and decides whether a server's chain can be trusted for a name. VerifyChain
 * builds a store from the given roots and time and hands it to VerifyChainInStore, which lets
 * OpenSSL check the path and then asks the first certificate about the name.
 */
#include "base/crypto/x509.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>

#include "base/crypto/openssl.h"
#include "base/crypto/x509_store.h"

namespace brindlex::crypto {
namespace {

// What X509_check_ip_asc answers for a text that is no address.
constexpr int kMalformedInput = -2;

// Frees the list but not the certificates in it, which still belong to their Certificate objects.
// Pushing takes no reference of its own.
void FreeList(STACK_OF(X509) * list) { sk_X509_free(list); }

}  // namespace

std::optional<Certificate> Certificate::FromDer(Bytes der) {
  Initialise();
  const uint8_t* cursor = der.data();
  const auto size = static_cast<long>(der.size());  // NOLINT(google-runtime-int)

  Certificate certificate;
  certificate.parsed_.reset(d2i_X509(nullptr, &cursor, size), X509_free);
  // The parser stops after one certificate, so a cursor short of the end means trailing bytes, and
  // those are refused.
  if (!certificate.parsed_ || cursor != der.data() + der.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  certificate.der_ = ToVector(der);
  return certificate;
}

bool Certificate::IsValidAt(WallTime time) const {
  // The comparisons give -1, 0 or 1, and -2 for a date that is malformed.
  const std::time_t now = UnixSeconds(time);
  const int start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(native()), now);
  const int end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(native()), now);
  // Both ends are inclusive. The start is compared with -1 and 0 by name because `<= 0` would let
  // the -2 of a malformed date through.
  return (start == -1 || start == 0) && end >= 0;
}

bool Certificate::IsValidFor(std::string_view server_name) const {
  // A fully qualified "example.com." is matched as "example.com".
  if (server_name.ends_with('.')) server_name.remove_suffix(1);

  // To OpenSSL a leading dot means "any host below".
  if (server_name.empty() || server_name.starts_with('.')) return false;
  // The address check below reads a C string and would see only the part before a zero byte.
  if (server_name.find('\0') != std::string_view::npos) return false;

  const std::string name(server_name);
  const int as_address = X509_check_ip_asc(native(), name.c_str(), 0);
  // A name that is an address is settled here and never tried as a host name, even when it does
  // not match.
  if (as_address != kMalformedInput) return as_address == 1;

  constexpr unsigned kFlags =
      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  return X509_check_host(native(), name.data(), name.size(), kFlags, nullptr) == 1;
}

Result<> VerifyChainInStore(Chain chain, X509_STORE& store, std::string_view server_name) {
  Initialise();
  if (chain.empty()) return Error("x509: no certificate");

  const Owned<STACK_OF(X509), FreeList> intermediates(sk_X509_new_null());
  // The first certificate is the one being verified. The others only help to build a path and are
  // not trusted for being sent.
  for (const Certificate& certificate : chain.subspan(1)) {
    Require(sk_X509_push(intermediates.get(), certificate.native()) > 0);
  }

  // Rules out MD5 and SHA-1 signatures and keys of less than 2048 bits.
  constexpr int kSecurityLevel = 2;
  const Owned<X509_STORE_CTX, X509_STORE_CTX_free> check(X509_STORE_CTX_new());
  Require(check &&
          X509_STORE_CTX_init(check.get(), &store, chain[0].native(), intermediates.get()) == 1);
  Require(X509_STORE_CTX_set_purpose(check.get(), X509_PURPOSE_SSL_SERVER) == 1);
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(check.get()), kSecurityLevel);

  if (X509_verify_cert(check.get()) != 1) {
    ERR_clear_error();
    return Errorf("x509: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(check.get())));
  }
  // A sound chain proves nothing about the name, so both checks have to pass.
  if (!chain[0].IsValidFor(server_name)) {
    return Errorf("x509: the certificate is not valid for {}", server_name);
  }
  return {};
}

Result<> VerifyChain(Chain chain, std::span<const Certificate> roots, std::string_view server_name,
                     WallTime time) {
  const Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Require(store != nullptr);
  for (const Certificate& root : roots) {
    Require(X509_STORE_add_cert(store.get(), root.native()) == 1);
  }
  // Lets a path end at any certificate in `roots`, even one that is not self-signed.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The check's context inherits these settings when it is initialised, so they must be in the
  // store before the call below.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), UnixSeconds(time));
  return VerifyChainInStore(chain, *store, server_name);
}

}  // namespace brindlex::crypto
