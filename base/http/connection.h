#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include "base/http/client.h"
#include "base/http/poller.h"
#include "base/http/url.h"

namespace brindlex::http {

// Room for one connection, which is dialed when an exchange needs it and kept for the next exchange
// with the same server. One thread at a time.
class Connection {
 public:
  // `options` must outlive it.
  explicit Connection(const ClientOptions& options);

  // Performs a valid request, whose URL is `url`.
  Result<Response> Exchange(const Context& ctx, const Url& url, const Request& request);

 private:
  class Transfer;

  // A TLS connection outlives the transfer that made it, so its callbacks point here.
  static CURLcode ConfigureTls(CURL* easy, void* tls, void* self);
  static int CheckCertificate(X509_STORE_CTX* presented, void* self);

  const ClientOptions& options_;
  Transfer* transfer_ = nullptr;
  Poller poller_;
};

}  // namespace brindlex::http
