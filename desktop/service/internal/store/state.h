#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "desktop/service/internal/proto/proto.h"

namespace brindlex::store {

// What the connection controller wants to find again after a restart. The store only keeps it.
struct Intent {
  bool connected = false;
  std::string server_id;
  proto::Protocol protocol;
  bool held = false;
  std::optional<proto::Error> reason;

  bool operator==(const Intent&) const = default;

  void Describe(json::Fields& field) {
    field("connected", connected);
    field("serverId", server_id, json::kOmitEmpty);
    field("protocol", protocol, json::kOmitEmpty);
    field("held", held, json::kOmitEmpty);
    field("reason", reason, json::kOmitEmpty);
  }
};

// The protocol that last worked on one network, and when that was written down.
struct Network {
  proto::Protocol protocol;
  WallTime used;

  void Describe(json::Fields& field) {
    field("protocol", protocol);
    field("used", used);
  }
};

// The content of the settings file; by default, that of a new installation.
struct State {
  proto::Settings settings{proto::kProtocolAuto, proto::kKillSwitchOff};
  Intent intent;
  std::string last_server;
  std::map<std::string, Network> networks;  // by a salted hash, so the file names no network
  std::string salt;
  bool unconfirmed = false;

  // The protocol remembered for a network during the last day; empty if there is none.
  proto::Protocol LastProtocol(std::string_view network_id, WallTime now) const;

  // Makes room, if necessary, by forgetting the network that was written down first.
  void RememberProtocol(std::string_view network_id, const proto::Protocol& protocol, WallTime now);

  void Describe(json::Fields& field) {
    field("settings", settings);
    field("intent", intent);
    field("lastServer", last_server, json::kOmitEmpty);
    field("networks", networks, json::kOmitEmpty);
    field("salt", salt, json::kOmitEmpty);
    field("unconfirmed", unconfirmed, json::kOmitEmpty);
  }
};

std::string EncodeState(const State& state);

// Nothing for a damaged file. One that does not say what the kill switch is counts as damaged,
// because guessing "off" could expose the user.
std::optional<State> DecodeState(std::string_view text);

// The settings with the patch applied, unless one of its values is not valid.
Result<proto::Settings> Merge(proto::Settings settings, const proto::SettingsPatch& patch);

}  // namespace brindlex::store
