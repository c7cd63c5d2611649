#include "desktop/service/internal/session/params.h"

#include <algorithm>

#include "base/text.h"
#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/session/keys.h"

namespace brindlex::session {
namespace {

constexpr int kMinMtu = 576;
constexpr int kMaxMtu = 1500;
constexpr int kMaxKeepalive = 65535;

constexpr Duration kShortestRenewalDelay = 5s;
constexpr Duration kLongestRenewalLead = 10min;
constexpr Duration kLongestSilence = 240s;

Error Unexpected(std::string message) {
  return Failure(Kind::kUnexpectedAnswer, std::move(message));
}

Error Invalid(std::string message) {
  return Failure(Kind::kInvalidConfiguration, std::move(message));
}

int WithinOrZero(int64_t value, int min, int max) {
  return value >= min && value <= max ? static_cast<int>(value) : 0;
}

// A zone is free text that ends up in the data plane's configuration, where a line break would
// start another setting.
std::optional<IpAddr> ParseAddress(std::string_view text) {
  const auto is_plain = [](char c) {
    return IsLetter(c) || IsDigit(c) || Contains("-_.", {&c, 1});
  };
  const Result<IpAddr> address = IpAddr::Parse(text);
  if (!address || !std::ranges::all_of(address->zone(), is_plain)) return std::nullopt;
  return *address;
}

Result<std::vector<Prefix>> AddressesOf(const Session::Interface& iface) {
  std::vector<Prefix> addresses;
  for (const std::string_view part : Split(iface.address, ",")) {
    if (TrimSpace(part).empty()) continue;
    const Result<Prefix> address = Prefix::Parse(TrimSpace(part));
    if (!address) return Unexpected("interface.address is not a CIDR address");
    addresses.push_back(*address);
  }
  if (addresses.empty()) return Unexpected("interface.address is empty");
  return addresses;
}

Result<std::vector<IpAddr>> NameServersOf(const Session::Interface& iface) {
  std::vector<IpAddr> servers;
  for (const std::string& entry : iface.dns) {
    const std::optional<IpAddr> server = ParseAddress(TrimSpace(entry));
    if (!server) return Unexpected("interface.dns is not an address");
    servers.push_back(*server);
  }
  return servers;
}

Result<std::vector<Prefix>> AllowedIpsOf(const Session::Peer& peer) {
  if (peer.allowed_ips.empty()) return Unexpected("peer.allowedIps is empty");

  std::vector<Prefix> ranges;
  for (const std::string& entry : peer.allowed_ips) {
    const Result<Prefix> range = Prefix::Parse(TrimSpace(entry));
    if (!range) return Unexpected("peer.allowedIps is not a CIDR range");
    ranges.push_back(range->Masked());
  }
  return ranges;
}

Result<AddrPort> EndpointOf(const Session::Peer& peer, std::string_view known_host) {
  std::string_view stated_host;
  std::string_view stated_port;
  if (const size_t colon = peer.endpoint.rfind(':'); colon != std::string::npos) {
    stated_host = std::string_view(peer.endpoint).substr(0, colon);
    stated_host = TrimSuffix(TrimPrefix(stated_host, "["), "]");
    stated_port = std::string_view(peer.endpoint).substr(colon + 1);
  }

  const int64_t port =
      peer.endpoint_port != 0 ? peer.endpoint_port : ParseInt<int64_t>(stated_port).value_or(0);
  if (port < 1 || port > UINT16_MAX) return Unexpected("peer.endpointPort");

  known_host = TrimSpace(known_host);
  const std::optional<IpAddr> address = ParseAddress(known_host.empty() ? stated_host : known_host);
  if (!address) return Invalid("the node's address is not an IP address");
  return AddrPort{address->Unmap(), static_cast<uint16_t>(port)};
}

TunnelParams WithoutJunk(TunnelParams params) {
  if (params.shaping) params.shaping->jc = params.shaping->jmin = params.shaping->jmax = 0;
  return params;
}

}  // namespace

Result<TunnelParams> Params(const secret::String& private_key, const secret::String& preshared_key,
                            std::string_view host, bool brindlewg, const Session& session) {
  if (!IsKey(private_key.Reveal())) return Invalid("private key");
  if (!preshared_key.empty() && !IsKey(preshared_key.Reveal())) return Invalid("pre-shared key");
  if (!IsKey(session.peer.public_key)) return Unexpected("peer.publicKey is not a WireGuard key");

  TunnelParams params{
      .private_key = private_key,
      .mtu = WithinOrZero(session.iface.mtu, kMinMtu, kMaxMtu),
      .peer_public_key = session.peer.public_key,
      .keepalive = WithinOrZero(session.peer.persistent_keepalive, 1, kMaxKeepalive),
      .preshared_key = preshared_key,
  };
  ASSIGN_OR_RETURN(params.addresses, AddressesOf(session.iface));
  ASSIGN_OR_RETURN(params.dns, NameServersOf(session.iface));
  ASSIGN_OR_RETURN(params.allowed_ips, AllowedIpsOf(session.peer));
  ASSIGN_OR_RETURN(params.endpoint, EndpointOf(session.peer, host));

  if (brindlewg) {
    if (!session.brindlewg) return Unexpected("brindlewg block is missing");
    if (const Result<> valid = session.brindlewg->Validate(); !valid) {
      return Unexpected(valid.error().text());
    }
    params.shaping = session.brindlewg;
  }
  return params;
}

bool TunnelParams::NeedsUpdate(const std::optional<TunnelParams>& in_use) const {
  return !in_use || WithoutJunk(*this) != WithoutJunk(*in_use);
}

WallTime RenewalAt(WallTime expires_at, WallTime now) {
  const Duration remaining = std::max(expires_at - now, Duration::zero());
  const Duration lead = std::min(remaining / 4, kLongestRenewalLead);
  return now + std::max(remaining - lead, kShortestRenewalDelay);
}

bool NeedsRecovery(Instant now, Instant healthy_since, Instant last_handshake) {
  return now - std::max(healthy_since, last_handshake) > kLongestSilence;
}

}  // namespace brindlex::session
