#include "desktop/service/internal/store/state.h"

#include <algorithm>

#include "base/codec.h"
#include "base/crypto/hash.h"
#include "base/random.h"
#include "base/text.h"

namespace brindlex::store {
namespace {

constexpr Duration kNetworkMemory = 24h;
constexpr size_t kMaxNetworks = 32;
constexpr size_t kSaltSize = 16;
constexpr size_t kNetworkKeySize = 8;

std::string NetworkKey(std::string_view salt, std::string_view network_id) {
  const auto digest = crypto::HmacSha256(AsBytes(salt), AsBytes(network_id));
  return HexEncode(Bytes(digest).first(kNetworkKeySize));
}

}  // namespace

proto::Protocol State::LastProtocol(std::string_view network_id, WallTime now) const {
  if (network_id.empty() || salt.empty()) return {};
  const auto found = networks.find(NetworkKey(salt, network_id));
  if (found == networks.end() || now - found->second.used > kNetworkMemory) return {};
  return found->second.protocol;
}

void State::RememberProtocol(std::string_view network_id, const proto::Protocol& protocol,
                             WallTime now) {
  if (salt.empty()) salt = HexEncode(RandomArray<kSaltSize>());
  networks[NetworkKey(salt, network_id)] = {protocol, now};

  const auto written = [](const auto& entry) { return entry.second.used; };
  while (networks.size() > kMaxNetworks) {
    networks.erase(std::ranges::min_element(networks, {}, written));
  }
}

std::string EncodeState(const State& state) { return json::WriteIndented(json::Encode(state)); }

std::optional<State> DecodeState(std::string_view text) {
  State state{.settings = {}};
  if (!json::UnmarshalInto(text, state) || !state.settings.kill_switch.Valid()) return std::nullopt;
  if (!state.settings.protocol.Valid()) state.settings.protocol = proto::kProtocolAuto;
  return state;
}

Result<proto::Settings> Merge(proto::Settings settings, const proto::SettingsPatch& patch) {
  if (patch.protocol && !patch.protocol->Valid()) {
    return Errorf("protocol {}", Quote(patch.protocol->String()));
  }
  if (patch.kill_switch && !patch.kill_switch->Valid()) {
    return Errorf("killSwitch {}", Quote(patch.kill_switch->String()));
  }

  settings.protocol = patch.protocol.value_or(settings.protocol);
  settings.kill_switch = patch.kill_switch.value_or(settings.kill_switch);
  settings.allow_lan = patch.allow_lan.value_or(settings.allow_lan);
  settings.auto_connect = patch.auto_connect.value_or(settings.auto_connect);
  return settings;
}

}  // namespace brindlex::store
