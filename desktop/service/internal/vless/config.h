#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "desktop/service/internal/session/records.h"

// The document the proxy engine runs on, written from a node's answer.
namespace brindlex::vless {

// The resolvers of the engine and of the adapter on the VLESS road, in order.
inline const std::array<IpAddr, 2> kDNSServers = {IpAddr::MustParse("1.1.1.1"),
                                                  IpAddr::MustParse("1.0.0.1")};
inline const std::array<Prefix, 2> kAdapterAddresses = {
    Prefix(IpAddr::MustParse("172.19.0.1"), 30),
    Prefix(IpAddr::MustParse("fd66:6c65:7373::1"), 126)};
inline const std::array<Prefix, 2> kAdapterRoutes = {Prefix(IpAddr::MustParse("0.0.0.0"), 0),
                                                     Prefix(IpAddr::MustParse("::"), 0)};

// The layer-3 inbound: the adapter the engine makes, and its MTU.
struct Inbound {
  std::string name;
  int mtu = 0;  // 1500 when below 1
};

// The document as compact JSON, every object's members in ascending order of their keys. The node
// address is `node_address`, or the outbound's own address when that is empty. Without an inbound
// the document has none.
Result<std::string> Config(std::string_view node_address, const std::optional<Inbound>& inbound,
                           const session::VLESSOutbound& outbound);

}  // namespace brindlex::vless
