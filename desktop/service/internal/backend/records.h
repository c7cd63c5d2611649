#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/secret/string.h"

// What the account API answers with. Plain values.
namespace brindlex::backend {

// A server of the API's list.
struct Server {
  std::string id = {};
  std::string nas_identifier = {};                 // the name by which it is requested
  std::map<std::string, std::string> titles = {};  // by language
  bool premium = false;
  bool beta = false;
  std::string country = {};  // ISO code, in upper case
  std::optional<std::string> city = {};
  std::vector<std::string> protocols = {};  // may hold some that this program does not know
  std::string default_protocol = {};        // may be empty or unknown

  // The title in `language`, or else in English, or else the NAS identifier.
  std::string Name(std::string_view language) const;

  bool Supports(std::string_view protocol) const;

  // The server as the pipe's clients see it.
  proto::Server Proto(std::string_view language) const;

  bool operator==(const Server&) const = default;
};

Result<> FromJson(const json::Value& in, Server& server);

// Where a node's session API is reached for one protocol.
struct SessionEndpoint {
  std::string session_url = {};
  std::string sni = {};
  std::string host = {};
  std::string username = {};

  void Describe(json::Fields& field);
};

// The grant of a server: how to find its node, recognise it and log in there.
struct ConnectServer {
  struct VpnProtocol {
    std::string protocol = {};
    std::string address = {};
    int64_t port = 0;
    std::string full_chain = {};
    std::optional<SessionEndpoint> wireguard = {};
    std::optional<SessionEndpoint> brindlewg = {};
    std::optional<SessionEndpoint> vless = {};

    void Describe(json::Fields& field);
  };

  std::string nas_identifier = {};
  secret::String otp = {};
  std::string ip = {};
  VpnProtocol vpn_protocol = {};

  // The endpoint for "wireguard", "brindlewg" or "vless", if the grant has it.
  std::optional<SessionEndpoint> Endpoint(std::string_view protocol) const;

  void Describe(json::Fields& field);
};

// Whether this device was linked to the account, and if not, why.
struct DeviceStatus {
  bool linked = false;
  std::string reason = {};

  void Describe(json::Fields& field);
};

// The answer to a registration or a sign-in.
struct SignIn {
  proto::Account account = {};
  secret::String session_token = {};
  std::optional<DeviceStatus> device = {};

  bool IsComplete() const { return !account.id.empty() && !session_token.empty(); }
  void Describe(json::Fields& field);
};

// The answer to linking this device.
struct DeviceLink {
  proto::Account account = {};
  DeviceStatus device = {};

  bool IsComplete() const { return !account.id.empty(); }
  void Describe(json::Fields& field);
};

}  // namespace brindlex::backend
