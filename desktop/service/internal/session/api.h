#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/session/records.h"

namespace brindlex::session {

// One node's session API for one protocol. A failure is a NodeError, or kErrCanceled when the
// caller gave up. Nothing is retried or logged. Safe on any thread.
class Api {
 public:
  virtual ~Api() = default;

  // The "host:port" that every request is dialed to over TCP.
  virtual std::string Target() const = 0;

  // A login takes 20 seconds at most. One that has reached the node gets another second after `ctx`
  // ends, so that the caller learns of a session that it must log out of.
  virtual Result<Session> Login(const Context& ctx, const secret::String& otp,
                                std::string_view public_key,
                                const std::optional<PQOffer>& offer) = 0;
  virtual Result<VLESSSession> LoginVLESS(const Context& ctx, const secret::String& otp,
                                          const secret::String& id) = 0;

  // Takes 20 seconds at most.
  virtual Result<> Keepalive(const Context& ctx, const secret::String& token) = 0;

  // Ends a session of any protocol. Takes 3 seconds at most.
  virtual Result<> Logout(const Context& ctx, const secret::String& token) = 0;

  // Closes the connections that are kept for later requests, once the link has ended.
  virtual void Close() {}
};

}  // namespace brindlex::session
