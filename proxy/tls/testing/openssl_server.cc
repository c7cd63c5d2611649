#include "proxy/tls/testing/openssl_server.h"

#include <brotli/encode.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace brindlex::tls::testing {
namespace {

EVP_PKEY* NewKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::kEcdsaP256:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyKind::kRsa2048:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    case KeyKind::kEd25519:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

}  // namespace

ByteVector Identity::der() const {
  unsigned char* out = nullptr;
  const int size = i2d_X509(certificate.get(), &out);
  CHECK(size > 0);
  ByteVector der(out, out + size);
  OPENSSL_free(out);
  return der;
}

Identity MakeIdentity(KeyKind kind, const std::string& name) {
  Identity identity;
  identity.key = std::shared_ptr<EVP_PKEY>(NewKey(kind), EVP_PKEY_free);
  CHECK(identity.key != nullptr);
  identity.certificate = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* certificate = identity.certificate.get();
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, identity.key.get());
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, subject);
  const std::string alt = "DNS:" + name;
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alt.c_str());
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  const EVP_MD* digest = kind == KeyKind::kEd25519 ? nullptr : EVP_sha256();
  CHECK(X509_sign(certificate, identity.key.get(), digest) > 0);
  return identity;
}

ByteVector Sign(const Identity& identity, uint16_t scheme, Bytes content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  EVP_PKEY_CTX* key_context = nullptr;
  const EVP_MD* digest = scheme == 0x0807 ? nullptr : EVP_sha256();
  CHECK(EVP_DigestSignInit(context.get(), &key_context, digest, nullptr, identity.key.get()) == 1);
  if (scheme == 0x0804) {
    CHECK(EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) == 1);
    CHECK(EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) == 1);
  }
  size_t size = 0;
  CHECK(EVP_DigestSign(context.get(), nullptr, &size, content.data(), content.size()) == 1);
  ByteVector signature(size);
  CHECK(EVP_DigestSign(context.get(), signature.data(), &size, content.data(), content.size()) ==
        1);
  signature.resize(size);
  return signature;
}

ByteVector Brotli(Bytes input) {
  ByteVector out(BrotliEncoderMaxCompressedSize(input.size()));
  size_t size = out.size();
  CHECK(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              input.size(), input.data(), &size, out.data()) == BROTLI_TRUE);
  out.resize(size);
  return out;
}

OpenSslServer::OpenSslServer(ServerOptions options)
    : options_(std::move(options)),
      identity_(MakeIdentity(options_.key, options_.name)),
      context_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
      ssl_(nullptr, SSL_free) {
  SSL_CTX* context = context_.get();
  CHECK(context != nullptr);
  CHECK(SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1);
  CHECK(SSL_CTX_set_ciphersuites(context, options_.suites.c_str()) == 1);
  CHECK(SSL_CTX_set1_groups_list(context, options_.groups.c_str()) == 1);
  CHECK(SSL_CTX_use_certificate(context, identity_.certificate.get()) == 1);
  CHECK(SSL_CTX_use_PrivateKey(context, identity_.key.get()) == 1);
  SSL_CTX_set_num_tickets(context, 1);
  if (options_.on_hello) {
    SSL_CTX_set_client_hello_cb(
        context,
        [](SSL* ssl, int*, void* self) {
          static_cast<OpenSslServer*>(self)->options_.on_hello(ssl);
          return 1;
        },
        this);
  }
  ssl_.reset(SSL_new(context));
  SSL_set_bio(ssl_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(ssl_.get());
}

OpenSslServer::~OpenSslServer() = default;

ByteVector OpenSslServer::Exchange(Bytes from_client) {
  if (!from_client.empty()) {
    BIO_write(SSL_get_rbio(ssl_.get()), from_client.data(), static_cast<int>(from_client.size()));
  }
  if (!SSL_is_init_finished(ssl_.get())) SSL_do_handshake(ssl_.get());
  if (SSL_is_init_finished(ssl_.get())) {
    uint8_t buffer[4096];
    while (true) {
      const int read = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (read <= 0) break;
      received_.insert(received_.end(), buffer, buffer + read);
    }
  }
  ByteVector out;
  BIO* written = SSL_get_wbio(ssl_.get());
  uint8_t buffer[4096];
  while (true) {
    const int read = BIO_read(written, buffer, sizeof buffer);
    if (read <= 0) break;
    out.insert(out.end(), buffer, buffer + read);
  }
  return out;
}

bool OpenSslServer::HandshakeDone() const { return SSL_is_init_finished(ssl_.get()) == 1; }

void OpenSslServer::Send(Bytes data) {
  CHECK(SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) ==
        static_cast<int>(data.size()));
}

void OpenSslServer::UpdateKeys() {
  CHECK(SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) == 1);
  SSL_do_handshake(ssl_.get());
}

std::string OpenSslServer::suite() const { return SSL_get_cipher_name(ssl_.get()); }

std::string OpenSslServer::group() const {
  const char* name = SSL_group_to_name(ssl_.get(), SSL_get_negotiated_group(ssl_.get()));
  return name ? name : "";
}

}  // namespace brindlex::tls::testing
