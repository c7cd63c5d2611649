#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS

#include <windows.h>
// Needs the header above.
#include <wincrypt.h>

#include <string>

#include "base/cleanup.h"
#include "base/crypto/x509.h"

namespace brindlex::crypto {
namespace {

// Windows may go and fetch a root, and the kill switch may be in its way.
constexpr DWORD kRetrievalTimeoutMs = 5000;

Error Failure(std::string_view what, DWORD code) {
  return Error::System(fmt::format("x509: {} (0x{:08x})", what, code), code);
}

Result<> CheckServerPolicy(PCCERT_CHAIN_CONTEXT built, std::string_view server_name) {
  // A name that a certificate was found valid for is ASCII.
  std::wstring wide_name(server_name.begin(), server_name.end());

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA server{};
  server.cbSize = sizeof(server);
  server.dwAuthType = AUTHTYPE_SERVER;
  server.pwszServerName = wide_name.data();

  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &server;

  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status)) {
    return Failure("cannot check the chain", GetLastError());
  }
  if (status.dwError != 0) return Failure("the system refuses the chain", status.dwError);
  return {};
}

}  // namespace

// Windows builds the chain itself. A copy of its root store would not do: the store is filled on
// demand, and distrust is kept elsewhere.
Result<> VerifyChainWithSystemRoots(Chain chain, std::string_view server_name) {
  if (chain.empty()) return Error("x509: no certificate");
  if (!chain[0].IsValidFor(server_name)) {
    return Errorf("x509: the certificate is not valid for {}", server_name);
  }

  HCERTSTORE presented = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!presented) return Failure("cannot open a store", GetLastError());
  const Cleanup close_store([&] { CertCloseStore(presented, 0); });

  PCCERT_CONTEXT leaf = nullptr;
  const Cleanup free_leaf([&] { CertFreeCertificateContext(leaf); });
  for (const Certificate& certificate : chain) {
    const Bytes der = certificate.der();
    if (!CertAddEncodedCertificateToStore(presented, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                          leaf ? nullptr : &leaf)) {
      return Failure("the system cannot read a certificate", GetLastError());
    }
  }

  char server_authentication[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_authentication};
  CERT_CHAIN_PARA wanted{};
  wanted.cbSize = sizeof(wanted);
  wanted.RequestedUsage = {USAGE_MATCH_TYPE_AND, {1, usages}};
  wanted.dwUrlRetrievalTimeout = kRetrievalTimeoutMs;

  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf, nullptr, presented, &wanted, 0, nullptr, &built)) {
    return Failure("cannot build the chain", GetLastError());
  }
  const Cleanup free_chain([&] { CertFreeCertificateChain(built); });

  if (const DWORD faults = built->TrustStatus.dwErrorStatus; faults != CERT_TRUST_NO_ERROR) {
    return Failure("the system does not trust the certificate", faults);
  }
  return CheckServerPolicy(built, server_name);
}

}  // namespace brindlex::crypto
