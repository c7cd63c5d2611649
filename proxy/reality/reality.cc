#include "proxy/reality/reality.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto/aead.h"
#include "base/crypto/hash.h"
#include "base/crypto/x509.h"

namespace brindlex::reality {

Result<crypto::X25519Public> ParsePublicKey(std::string_view text) {
  auto bytes = Base64Decode(text, Base64::kRawUrl);
  if (!bytes || bytes->size() != 32) return Error("REALITY: nil publicKey");
  crypto::X25519Public key{};
  std::ranges::copy(*bytes, key.begin());
  return key;
}

Result<ShortId> ParseShortId(std::string_view text) {
  auto bytes = HexDecode(text);
  if (text.size() > 16 || !bytes) return Errorf("REALITY: invalid shortId {:?}", text);
  ShortId id{};
  std::ranges::copy(*bytes, id.begin());
  return id;
}

Result<AuthKey> SealSessionId(tls::ClientHello& hello, const crypto::X25519Public& node_key,
                              uint32_t unix_time, const ShortId& short_id) {
  MutableBytes message(hello.message);
  CHECK(message.size() > tls::kSessionIdOffset + 32 && message[tls::kSessionIdOffset - 1] == 32);
  const MutableBytes session_id = message.subspan(tls::kSessionIdOffset, 32);
  std::ranges::fill(session_id, 0);

  const auto shared = crypto::X25519(hello.keys.x25519, node_key);
  if (!shared) return Error("REALITY: nil sharedKey");
  AuthKey auth_key;
  const Bytes random = hello.random();
  crypto::Hkdf(crypto::Hash::kSha256, random.first(20), *shared, AsBytes("REALITY"), auth_key);

  std::array<uint8_t, 16> plain{};
  std::ranges::copy(kClientVersion, plain.begin());
  StoreBig<uint32_t>(MutableBytes(plain).subspan(4), unix_time);
  std::ranges::copy(short_id, plain.begin() + 8);
  const ByteVector associated(message.begin(), message.end());
  std::array<uint8_t, 32> sealed{};
  crypto::Aead(crypto::Aead::kAes256Gcm, auth_key)
      .Seal(random.subspan(20), plain, associated, sealed);
  std::ranges::copy(sealed, session_id.begin());
  return auth_key;
}

bool IsNodeCertificate(Bytes leaf_der, const AuthKey& auth_key) {
  const unsigned char* der = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &der, static_cast<long>(leaf_der.size())), X509_free);
  if (!leaf) return false;
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr || !EVP_PKEY_is_a(key, "ED25519")) return false;
  std::array<uint8_t, 32> public_key{};
  size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &size) != 1 || size != 32) return false;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, leaf.get());
  if (signature == nullptr) return false;
  std::array<uint8_t, 64> want{};
  crypto::Hmac(crypto::Hash::kSha512, auth_key, {public_key}, want);
  return crypto::ConstantTimeEqual(
      Bytes(ASN1_STRING_get0_data(signature), static_cast<size_t>(ASN1_STRING_length(signature))),
      want);
}

Result<> VerifyWithSystemRoots(std::span<const ByteVector> chain, std::string_view server_name) {
  std::vector<crypto::Certificate> certificates;
  for (const ByteVector& der : chain) {
    auto certificate = crypto::Certificate::FromDer(der);
    if (!certificate) return Error("REALITY: the server's certificate cannot be read");
    certificates.push_back(*std::move(certificate));
  }
  return crypto::VerifyChainWithSystemRoots(certificates, server_name);
}

tls::CertificateCheck NodeCheck(const AuthKey& auth_key, std::string server_name,
                                ChainVerifier verify, Logger log) {
  return [auth_key, server_name = std::move(server_name), verify = std::move(verify),
          log = std::move(log)](std::span<const ByteVector> chain) -> Result<> {
    if (IsNodeCertificate(chain.front(), auth_key)) return {};
    RETURN_IF_ERROR(verify(chain, server_name));
    log.Log(Level::kInfo, "REALITY: received real certificate (potential MITM or redirection)");
    return kErrRealCertificate;
  };
}

Result<tls::ClientHandshake> Handshake(const Settings& settings, uint32_t unix_time,
                                       ChainVerifier verify, Logger log) {
  tls::ClientHello hello = tls::ChromeHello(settings.server_name);
  ASSIGN_OR_RETURN(const AuthKey auth_key,
                   SealSessionId(hello, settings.public_key, unix_time, settings.short_id));
  return tls::ClientHandshake(std::move(hello), NodeCheck(auth_key, settings.server_name,
                                                          std::move(verify), std::move(log)));
}

}  // namespace brindlex::reality
