#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http/client.h"
#include "desktop/service/internal/session/api.h"

namespace brindlex::session {

using DialFunc = http::DialFunc;

struct ClientOptions {
  // The account API's session endpoint. The URL's host stands in for an empty SNI or host.
  std::string session_url = {};
  std::string sni = {};
  std::string host = {};
  std::string username = {};

  // Opens every connection; by default a plain dialer.
  DialFunc dial = nullptr;

  // The only certificates to trust for this node. If blank, the system's roots apply.
  std::string full_chain = {};

  // Must outlive the client.
  Clock* clock = &Clock::System();

  // Tests put a fake in the place of the network.
  std::function<std::shared_ptr<http::Transport>(http::ClientOptions)> new_transport =
      http::NewClient;
};

// The client of a node. Each request has a connection of its own, which is closed once the
// exchange ends. Fails with Kind::kInvalidConfiguration.
Result<std::shared_ptr<Api>> NewClient(const ClientOptions& options);

}  // namespace brindlex::session
