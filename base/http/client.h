#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/crypto/x509.h"
#include "base/http/dialer.h"
#include "base/http/transport.h"

namespace brindlex::http {

// Judges what a server presented for `server_name`, the host of the request's URL. Called during
// every handshake, on the requesting thread.
using CertificateCheck = std::function<Result<>(crypto::Chain, std::string_view server_name)>;

struct ClientOptions {
  // Opens every connection, given the URL's host and port. It is free to go elsewhere.
  DialFunc dial = Dialer{};

  // A refusal ends the handshake and becomes the cause of a kErrCertificate.
  CertificateCheck check_certificate = crypto::VerifyChainWithSystemRoots;

  // For a whole exchange, dialing included; zero for none.
  Duration timeout = 30s;
  Duration handshake_timeout = 10s;

  // The longest wait for the next bytes of an answer, from the moment the request goes out; zero
  // for none. Passing it is a kErrReadTimeout.
  Duration read_timeout = 0s;

  // With none, every exchange has a connection of its own.
  size_t max_idle_connections = 4;
  Duration idle_timeout = 30s;

  // Whether to offer HTTP/2 beside HTTP/1.1.
  bool http2 = true;

  // Times the limits above, and must outlive the client.
  Clock* clock = &Clock::System();
};

// The real transport. It speaks TLS 1.2 or later, and never uses a proxy, a cookie or anything else
// from the system or the environment. It must outlive its exchanges.
std::unique_ptr<Transport> NewClient(ClientOptions options = {});

}  // namespace brindlex::http
