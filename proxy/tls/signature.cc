#include "proxy/tls/signature.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace brindlex::tls {
namespace {

struct Scheme {
  uint16_t code;
  const char* key_type;  // as OpenSSL names it
  const EVP_MD* (*digest)();
  bool pss;
  const char* curve = nullptr;  // for ECDSA, which TLS 1.3 ties to one curve per scheme
};

const EVP_MD* NoDigest() { return nullptr; }

// The schemes the hello offers that TLS 1.3 allows in a CertificateVerify, and Ed25519.
constexpr Scheme kSchemes[] = {
    {0x0403, "EC", EVP_sha256, false, "prime256v1"},
    {0x0503, "EC", EVP_sha384, false, "secp384r1"},
    {0x0804, "RSA", EVP_sha256, true},
    {0x0805, "RSA", EVP_sha384, true},
    {0x0806, "RSA", EVP_sha512, true},
    {0x0807, "ED25519", NoDigest, false},
    {0x0904, "ML-DSA-44", NoDigest, false},
    {0x0905, "ML-DSA-65", NoDigest, false},
    {0x0906, "ML-DSA-87", NoDigest, false},
};

}  // namespace

ByteVector ServerSignedContent(Bytes transcript_hash) {
  ByteVector content(64, 0x20);
  Append(content, AsBytes(std::string_view("TLS 1.3, server CertificateVerify\0", 34)));
  Append(content, transcript_hash);
  return content;
}

Result<> VerifySignature(uint16_t scheme, Bytes leaf_der, Bytes content, Bytes signature) {
  const Scheme* found = nullptr;
  for (const Scheme& candidate : kSchemes) {
    if (candidate.code == scheme) found = &candidate;
  }
  if (found == nullptr) return Errorf("tls: the server signed with scheme {:#06x}", scheme);
  const unsigned char* der = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &der, static_cast<long>(leaf_der.size())), X509_free);
  if (!leaf) return Error("tls: the server's certificate cannot be read");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr || !EVP_PKEY_is_a(key, found->key_type)) {
    return Errorf("tls: the server's key does not suit scheme {:#06x}", scheme);
  }
  if (found->curve != nullptr) {
    char curve[64] = {};
    size_t size = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &size) != 1 ||
        std::string_view(curve, size) != found->curve) {
      return Errorf("tls: the server's key does not suit scheme {:#06x}", scheme);
    }
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  EVP_PKEY_CTX* key_context = nullptr;
  bool ok = context &&
            EVP_DigestVerifyInit(context.get(), &key_context, found->digest(), nullptr, key) == 1;
  if (ok && found->pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(context.get(), signature.data(), signature.size(), content.data(),
                              content.size()) == 1;
  if (!ok) return Error("tls: the server's signature does not verify");
  return {};
}

}  // namespace brindlex::tls
