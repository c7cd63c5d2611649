#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brindlex::http {

// Every failure of an exchange is kErrInvalidRequest or kErrTransport. A kErrTransport may also be
// one of the four after it, or kErrCanceled or kErrDeadlineExceeded. No text holds the URL's path
// or query, or a header's value.
inline const Error kErrInvalidRequest{"invalid request"};
inline const Error kErrTransport{"the exchange failed"};
inline const Error kErrCertificate{"the server's certificate was refused"};
inline const Error kErrHandshakeTimeout{"TLS handshake timeout"};
inline const Error kErrReadTimeout{"the server stopped sending"};
inline const Error kErrConnectionReset{"the connection was left behind by a change of network"};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";

  // http or https, and already escaped. Its path is sent as it stands, dot segments included.
  std::string url = {};

  // One with a control character makes the request invalid.
  std::vector<Header> headers = {};
  std::optional<std::string> body = {};

  // Reading stops after this many bytes of the answer's body.
  size_t max_body_size = size_t{1} << 20;

  // Called on the requesting thread once there is a connection, with its handshake done, and before
  // anything of the request is sent.
  std::function<void()> on_connection = {};
};

struct Response {
  int status = 0;
  std::string body = {};

  // Whether the body went on beyond the request's limit.
  bool truncated = false;

  // Where a redirect points, as an absolute URL; otherwise empty.
  std::string location = {};

  bool ok() const { return status >= 200 && status <= 299; }
};

// Performs HTTP exchanges. Safe on any thread.
class Transport {
 public:
  virtual ~Transport() = default;

  // One request and its answer, whatever the status; redirects are not followed. Returns promptly
  // when `ctx` ends.
  virtual Result<Response> Do(const Context& ctx, const Request& request) = 0;

  // Makes the next exchange dial anew.
  virtual void CloseIdleConnections() {}

  // For a change of network after which no open connection may lead anywhere: lets go of every
  // one, busy ones too. An exchange under way is tried again at once on a new connection when its
  // method is idempotent, and otherwise fails at once with a kErrConnectionReset.
  virtual void ResetConnections() { CloseIdleConnections(); }
};

}  // namespace brindlex::http
