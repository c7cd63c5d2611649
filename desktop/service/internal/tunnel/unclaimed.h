#pragma once

// Ending a node session that nothing will use: a login whose attempt or link went on without it,
// or one that a link closed before taking in.

#include <atomic>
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
// for it gives up: it is then left to end by itself, and ends the session that it wins. Safe on
// any thread.
class NodeLogin {
 public:
  // Called by the login's task as the login ends: true when the waiter takes the outcome, false
  // when the login was left to end by itself.
  bool End() {
    const std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    ended_ = true;
    done_.Set();
    return true;
  }

  // True once the login has ended; false when `ctx` ended first, which leaves the login to itself.
  bool Wait(const Context& ctx) {
    Select(ctx, done_);
    return !Abandon();
  }

  // Leaves the login to end by itself unless it has ended: true when it has not.
  bool Abandon() {
    const std::lock_guard lock(mutex_);
    if (ended_) return false;
    abandoned_ = true;
    return true;
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
  bool abandoned_ = false;
  Event done_;
};

// A session that a new node granted, which the link owns only once the loop has taken it in. The
// link may close first, dropping the result unapplied: then, as the last copy of it goes, the
// session is ended at the node and the node's client let go.
class Unclaimed {
 public:
  Unclaimed(EndSession session, std::shared_ptr<session::Api> client, Clock& clock,
            const Logger& log)
      : session_(std::move(session)), client_(std::move(client)), clock_(clock), log_(log) {}
  Unclaimed(const Unclaimed&) = delete;
  Unclaimed& operator=(const Unclaimed&) = delete;
  ~Unclaimed() {
    if (!claimed_) LetGo(session_, *client_, clock_, log_);
  }

  void Claim() { claimed_ = true; }

 private:
  const EndSession session_;
  const std::shared_ptr<session::Api> client_;
  Clock& clock_;
  const Logger& log_;
  std::atomic<bool> claimed_ = false;
};

}  // namespace brindlex::tunnel
