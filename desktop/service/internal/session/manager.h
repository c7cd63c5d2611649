#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "desktop/service/internal/session/api.h"
#include "desktop/service/internal/session/keys.h"

namespace brindlex::session {

// A login that succeeded.
struct Established {
  Session session = {};
  KeyPair keys = {};
  secret::String preshared_key = {};  // empty if none was agreed
};

// The WireGuard or brindlewg session at one node, from the first login through its renewals to the
// logout. Safe on any thread; no call waits for another's exchange.
class Manager {
 public:
  // `keys` must outlive the manager, and holds the key pair under `account`. With `pq`, logins
  // offer to agree a preshared key by ML-KEM-1024.
  Manager(std::shared_ptr<Api> api, KeyStore& keys, std::string account, secret::String otp,
          bool pq);

  // Logs in, or renews the session. A key pair that another account uses at the node is replaced,
  // once; the preshared key is kept for as long as the node confirms it.
  Result<Established> Establish(const Context& ctx);

  // Whether a preshared key is held.
  bool PostQuantum() const;

  // Returns whether a session was ended at the node. After a failure it may be called again.
  bool Logout(const Context& ctx);

 private:
  Result<Established> Login(const Context& ctx, const KeyPair& keys);
  Result<Established> LoginWithOffer(const Context& ctx, const KeyPair& keys);
  Result<Established> Send(const Context& ctx, const KeyPair& keys,
                           const std::optional<PQOffer>& offer = std::nullopt);

  const std::shared_ptr<Api> api_;
  KeyStore& keys_;
  const std::string account_;
  const secret::String otp_;
  const bool pq_;

  mutable std::mutex mutex_;
  secret::String token_;  // of the node's latest session, usable or not
  secret::String psk_;
  std::string psk_owner_;  // the public key that psk_ was agreed for
  bool node_refuses_pq_ = false;
};

}  // namespace brindlex::session
