#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"

struct ssl_st;
struct ssl_ctx_st;
struct evp_pkey_st;
struct x509_st;

// A TLS 1.3 server of OpenSSL's own, over memory instead of a socket, for the client to be judged
// against. One thread at a time.
namespace brindlex::tls::testing {

enum class KeyKind { kEcdsaP256, kRsa2048, kEd25519 };

struct ServerOptions {
  std::string suites = "TLS_AES_128_GCM_SHA256";
  std::string groups = "X25519MLKEM768:X25519";
  KeyKind key = KeyKind::kEcdsaP256;
  std::string name = "node.example";
  // Replaces the certificate before the server answers the hello it is given, as a node does.
  std::function<void(ssl_st*)> on_hello;
};

// A fresh key and a self-signed certificate for `name`.
struct Identity {
  std::shared_ptr<evp_pkey_st> key;
  std::shared_ptr<x509_st> certificate;
  ByteVector der() const;
};
Identity MakeIdentity(KeyKind kind, const std::string& name);

// A signature by the identity's key under a TLS signature scheme.
ByteVector Sign(const Identity& identity, uint16_t scheme, Bytes content);

// `input` compressed with Brotli.
ByteVector Brotli(Bytes input);

class OpenSslServer {
 public:
  explicit OpenSslServer(ServerOptions options);
  ~OpenSslServer();

  const Identity& identity() const { return identity_; }

  // Takes the client's bytes, runs the server as far as they allow, and gives its answer.
  ByteVector Exchange(Bytes from_client);

  bool HandshakeDone() const;

  // Application data received so far.
  const ByteVector& received() const { return received_; }

  // Queues application data for the next Exchange.
  void Send(Bytes data);

  // Changes the server's keys and asks the client to change its own.
  void UpdateKeys();

  std::string suite() const;
  std::string group() const;

 private:
  ServerOptions options_;
  Identity identity_;
  std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)> context_;
  std::unique_ptr<ssl_st, void (*)(ssl_st*)> ssl_;
  ByteVector received_;
};

}  // namespace brindlex::tls::testing
