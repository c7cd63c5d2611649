#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "desktop/service/internal/session/records.h"

namespace brindlex::session {

// What a WireGuard or brindlewg engine needs. Everything in it has been checked, and no text of it
// holds a line break. Keys are Base64.
struct TunnelParams {
  secret::String private_key = {};
  std::vector<Prefix> addresses = {};
  std::vector<IpAddr> dns = {};
  int mtu = 0;  // 0 leaves it to the engine
  std::string peer_public_key = {};
  AddrPort endpoint = {};
  std::vector<Prefix> allowed_ips = {};  // without host bits
  int keepalive = 0;                     // seconds; 0 for none
  secret::String preshared_key = {};     // empty for none
  std::optional<Shaping> shaping = {};   // brindlewg only

  // Whether a device that runs with `in_use` must be given these. Junk alone is no reason.
  bool NeedsUpdate(const std::optional<TunnelParams>& in_use) const;

  bool operator==(const TunnelParams&) const = default;
};

// Checks a node's answer and turns it into a tunnel's parameters. `host` is the node's address as
// the caller knows it; if that is empty, the answer's counts.
Result<TunnelParams> Params(const secret::String& private_key, const secret::String& preshared_key,
                            std::string_view host, bool brindlewg, const Session& session);

// When to renew a session: after three quarters of its remaining time or ten minutes before its
// end, whichever is later, and in no less than five seconds.
WallTime RenewalAt(WallTime expires_at, WallTime now);

// Whether the tunnel has gone more than four minutes without a handshake or other sign of health.
bool NeedsRecovery(Instant now, Instant healthy_since, Instant last_handshake);

}  // namespace brindlex::session
