#pragma once

// Ending a node session that nothing will use: one that a login won after its attempt or link
// went on without it, or before a link that closed could take it in.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/select.h"
#include "base/time.h"
#include "desktop/service/internal/secret/string.h"
#include "desktop/service/internal/session/api.h"
#include "desktop/service/internal/session/manager.h"

namespace brindlex::tunnel {

// How long a node is given to hear of a logout.
inline constexpr Duration kLogoutLimit = 3s;

// Ends a session at the node that granted it, within `ctx`: false when the node was not told.
using EndSession = std::function<bool(const Context& ctx)>;

// The ending of a WireGuard session that `manager` holds.
inline EndSession EndingOf(std::shared_ptr<session::Manager> manager) {
  return [manager = std::move(manager)](const Context& ctx) { return manager->Logout(ctx); };
}

// The ending of the VLESS session of `token` at `client`.
inline EndSession EndingOf(std::shared_ptr<session::Api> client, secret::String token) {
  return [client = std::move(client), token = std::move(token)](const Context& ctx) {
    return client->Logout(ctx, token).has_value();
  };
}

// Ends `session` at the node, when there is one, within kLogoutLimit, then closes the node's
// client.
inline void LetGo(const EndSession& session, session::Api& client, Clock& clock,
                  const Logger& log) {
  if (session) {
    const CancelContext limit = WithTimeout({}, clock, kLogoutLimit);
    if (!session(limit)) log.Debug("tunnel: the node was not told about the logout");
  }
  client.Close();
}

// A login at a node that runs on a task of its own, so that it keeps its grace when whoever waits
// for it gives up. What it wins belongs to the connection that claims it; a login that is left
// before it ends, or whose outcome nobody claims, ends the session that it won. Safe on any thread.
class NodeLogin {
 public:
  // Called by the login's task once the login has ended. Waits until the outcome is claimed or
  // left, or `ctx` ends, and gives whether it was claimed.
  bool Ended(const Context& ctx) {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
      done_.Set();
    }
    Select(ctx, settled_);
    const std::lock_guard lock(mutex_);
    return claimed_;
  }

  // True once the login has ended; false when `ctx` ended first, which leaves the login to itself.
  bool Wait(const Context& ctx) {
    Select(ctx, done_);
    const std::lock_guard lock(mutex_);
    if (ended_) return true;
    LeaveLocked();
    return false;
  }

  // What the login won is the caller's now, unless the login was left.
  void Claim() {
    const std::lock_guard lock(mutex_);
    if (abandoned_) return;
    claimed_ = true;
    settled_.Set();
  }

  // Leaves the login to end what it won by itself, unless that was claimed: true when it was not.
  bool Abandon() {
    const std::lock_guard lock(mutex_);
    if (claimed_) return false;
    LeaveLocked();
    return true;
  }

 private:
  void LeaveLocked() {
    abandoned_ = true;
    settled_.Set();
  }

  std::mutex mutex_;
  bool ended_ = false;
  bool claimed_ = false;
  bool abandoned_ = false;
  Event done_;     // the login has ended
  Event settled_;  // its outcome was claimed or left
};

}  // namespace brindlex::tunnel
