/*
 * Turns the account API's JSON into records and picks from them what a client is shown or a
 * connection needs. Decoding goes through `Describe` methods, which bind a JSON name to a field.
 * An entry of the server list goes through nested views instead, since its JSON nests what
 * `Server` keeps flat. The protocol names at the top serve both as JSON keys of a grant and as the
 * values that `Proto` and `Endpoint` match on.
 */
#include "desktop/service/internal/backend/records.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace brindlex::backend {
namespace {

constexpr std::string_view kFallbackLanguage = "en";

constexpr std::string_view kWireGuard = "wireguard";
constexpr std::string_view kBrindleWg = "brindlewg";
constexpr std::string_view kVless = "vless";

// The API nests a server's members; these are views of one Server at each level.

struct ClusterForm {
  Server& server;

  void Describe(json::Fields& field) {
    field("countryISO", server.country);
    field("city", server.city);
    field("supportedProtocols", server.protocols);
  }
};

struct ProtocolSettingsForm {
  Server& server;

  void Describe(json::Fields& field) { field("vpnProtocol", server.default_protocol); }
};

struct ServerForm {
  Server& server;
  // Kept undecoded, since the API may send an object or a plain string. `FromJson` settles which
  // once the rest has been decoded.
  json::Value titles = {};
  // Both views bind to `server`, so it must stay declared ahead of them: members are initialised
  // in the order of their declaration.
  ClusterForm cluster{server};
  ProtocolSettingsForm protocol_settings{server};

  void Describe(json::Fields& field) {
    field("id", server.id);
    field("nasIdentifier", server.nas_identifier);
    field("localizedTitles", titles);
    field("isPremium", server.premium);
    field("isMarblequiver", server.beta);
    field("cluster", cluster);
    field("protocolSettings", protocol_settings);
  }
};

}  // namespace

Result<> FromJson(const json::Value& in, Server& server) {
  ServerForm form{server};
  RETURN_IF_ERROR(json::DecodeInto(in, form));
  server.country = ToUpper(server.country);

  // Titles in a form that makes no sense are no reason to lose the list, nor is any of them kept.
  if (Result<std::map<std::string, std::string>> titles =
          json::Decode<std::map<std::string, std::string>>(form.titles)) {
    server.titles = std::move(*titles);
  } else if (const std::string* title = form.titles.string(); title && !title->empty()) {
    // A single title is filed as the English one, so `Name` finds it for whatever language is
    // asked: "Paris" becomes {"en": "Paris"}.
    server.titles = {{std::string(kFallbackLanguage), *title}};
  }
  return {};
}

std::string Server::Name(std::string_view language) const {
  // An empty title counts as a missing one. With {"de": "", "en": "Frankfurt"}, German gets
  // "Frankfurt"; without the English entry it would get the NAS identifier.
  for (const std::string_view candidate : {language, kFallbackLanguage}) {
    const auto title = titles.find(std::string(candidate));
    if (title != titles.end() && !title->second.empty()) return title->second;
  }
  return nas_identifier;
}

bool Server::Supports(std::string_view protocol) const {
  return std::ranges::find(protocols, protocol) != protocols.end();
}

proto::Server Server::Proto(std::string_view language) const {
  proto::Server shown;
  shown.id = id;
  shown.name = Name(language);
  shown.city = city;
  shown.country = country;
  shown.premium = premium;
  // The order is that of this list, not of the API, and unknown or repeated names drop out:
  // {"vless", "other", "wireguard"} is shown as {"wireguard", "vless"}.
  for (const std::string_view known : {kWireGuard, kBrindleWg, kVless}) {
    if (Supports(known)) shown.protocols.emplace_back(known);
  }
  return shown;
}

// An unknown protocol and a known one that the grant lacks look the same to the caller: both give
// nullopt.
std::optional<SessionEndpoint> ConnectServer::Endpoint(std::string_view protocol) const {
  if (protocol == kWireGuard) return vpn_protocol.wireguard;
  if (protocol == kBrindleWg) return vpn_protocol.brindlewg;
  if (protocol == kVless) return vpn_protocol.vless;
  return std::nullopt;
}

void SessionEndpoint::Describe(json::Fields& field) {
  field("sessionUrl", session_url);
  field("sni", sni);
  field("host", host);
  field("username", username);
}

void ConnectServer::VpnProtocol::Describe(json::Fields& field) {
  field("protocol", protocol);
  field("address", address);
  field("port", port);
  field("fullChain", full_chain);
  field(kWireGuard, wireguard);
  field(kBrindleWg, brindlewg);
  field(kVless, vless);
}

void ConnectServer::Describe(json::Fields& field) {
  field("nasIdentifier", nas_identifier);
  field("otp", otp);
  field("ip", ip);
  field("vpnProtocol", vpn_protocol);
}

void DeviceStatus::Describe(json::Fields& field) {
  field("linked", linked);
  field("reason", reason);
}

void SignIn::Describe(json::Fields& field) {
  field("account", account);
  field("sessionToken", session_token);
  field("device", device);
}

void DeviceLink::Describe(json::Fields& field) {
  field("account", account);
  field("device", device);
}

}  // namespace brindlex::backend
