#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/crypto/rsa.h"
#include "base/http/transport.h"
#include "base/log.h"
#include "desktop/service/internal/secret/string.h"

namespace brindlex::backend {

// The stored credentials of this device and of the account that is signed in on it.
struct Tokens {
  std::string user_id = {};  // the device's id at the API; empty until it is registered
  secret::String access_token = {};
  secret::String refresh_token = {};
  WallTime expires_at = {};  // of the access token

  secret::String account_session = {};  // empty when signed out
  secret::String trusted_device = {};   // spares this device the e-mail code at sign-in
  std::string account_id = {};          // empty whenever the session is

  bool operator==(const Tokens&) const = default;
};

// Where the credentials live. Called from any thread.
class TokenStore {
 public:
  virtual ~TokenStore() = default;

  // After a failure, the earlier tokens are still the stored ones.
  virtual Result<> SaveTokens(const backend::Tokens& tokens) = 0;
  virtual backend::Tokens Tokens() const = 0;
};

// What is pointed to, or captured by a function, must outlive the client.
struct Options {
  // Scheme and host, and perhaps a path to put before "/api/v2".
  std::string base_url = {};

  // Sent as headers with every request.
  std::string platform = {};
  std::string version = {};
  std::string environment = {};
  std::string bundle_id = {};
  std::string language = {};  // "en" if empty

  // By default a client with a limit of 30 seconds for each exchange.
  std::shared_ptr<http::Transport> http = {};

  TokenStore* store = nullptr;  // required
  Logger log = {};

  // By default the built-in key.
  std::optional<crypto::RsaPublicKey> verification_key = {};

  // Whether the tunnel is up. Optional; called from any thread.
  std::function<bool()> vpn_connected = {};

  // Called once when the API has ended the account session, on the thread that found out, so it
  // must not wait. Optional.
  std::function<void()> session_lost = {};

  Clock* clock = &Clock::System();
};

}  // namespace brindlex::backend
