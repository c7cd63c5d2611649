/*
 * Turns a policy into a list of weighted rows, and works out which local networks may be reached.
 * Rules appends loopback, tunnel and name rows first, returns there if nothing more is to be
 * closed, and otherwise adds the exceptions to a closing block. Weight and not position settles a
 * conflict, so an exception has to outweigh the block that it pierces. Single is a separate pass
 * over a finished table, which Rules does not call.
 */
#include "desktop/service/internal/firewall/rules.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace brindlex::firewall {
namespace {

// The service's own lookups outweigh the name blocks, and those outweigh the LAN, whose router is
// usually a name server too.
constexpr uint8_t kLoopbackWeight = 15;
// Above the name blocks, so a lookup through the tunnel passes while the same lookup on another
// adapter is stopped.
constexpr uint8_t kTunnelWeight = 14;
constexpr uint8_t kLinkUpkeepWeight = 13;
constexpr uint8_t kServiceWeight = 12;
constexpr uint8_t kNameBlockWeight = 11;
constexpr uint8_t kLanWeight = 10;
constexpr uint8_t kFinalBlockWeight = 0;

constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;
constexpr uint16_t kNetbiosNamePort = 137;
constexpr uint16_t kHttpsPort = 443;
constexpr uint16_t kDhcp6ClientPort = 546;
constexpr uint16_t kDhcp6ServerPort = 547;
constexpr uint16_t kMdnsPort = 5353;
constexpr uint16_t kLlmnrPort = 5355;

constexpr uint8_t kRouterSolicitation = 133;
constexpr uint8_t kRouterAdvertisement = 134;
constexpr uint8_t kNeighbourSolicitation = 135;
constexpr uint8_t kNeighbourAdvertisement = 136;
constexpr uint8_t kRedirect = 137;

std::vector<Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> prefixes;
  for (const std::string_view text : texts) prefixes.push_back(Prefix::MustParse(text));
  return prefixes;
}

// Filled during static initialisation, whose order across source files is not fixed, so no other
// file's static initialiser may call Rules or LAN.
const auto kPrivateV4 = Prefixes({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"});
const auto kPrivateV6 = Prefixes({"fc00::/7"});
const auto kLocalV4 =
    Prefixes({"169.254.0.0/16", "224.0.0.0/24", "239.255.255.250/32", "255.255.255.255/32"});
const auto kLocalV6 = Prefixes({"fe80::/10", "ff02::/16"});
const auto kLinkLocalV6 = Prefixes({"fe80::/10"});
const auto kDhcp6Peers = Prefixes({"ff02::1:2/128", "fe80::/10"});

enum Direction { kOut, kIn, kBothWays };
enum Families { kV4, kV6, kBothFamilies };

// Appends rows. Each call returns the new row for the caller to narrow down.
class Table {
 public:
  // Goes through Block so that both kinds of row map their arguments alike. The reference holds
  // only until the next append, which may move the rows.
  Rule& Permit(std::string name, uint8_t weight, Direction direction, Families families,
               Proto proto = Proto::kAny, uint16_t remote_port = 0) {
    Rule& rule = Block(std::move(name), weight, direction, families, proto, remote_port);
    rule.permit = true;
    return rule;
  }

  Rule& Block(std::string name, uint8_t weight, Direction direction, Families families,
              Proto proto = Proto::kAny, uint16_t remote_port = 0) {
    // Each flag excludes the opposite value, so kBothWays sets out and in, and kOut sets out
    // alone. The permit field keeps its default of false.
    return rules_.emplace_back(Rule{
        .name = std::move(name),
        .weight = weight,
        .out = direction != kIn,
        .in = direction != kOut,
        .v4 = families != kV6,
        .v6 = families != kV4,
        .proto = proto,
        .remote_port = remote_port,
    });
  }

  Rule& PermitService(std::string name, Families families, Proto proto, uint16_t remote_port) {
    Rule& rule = Permit(std::move(name), kServiceWeight, kOut, families, proto, remote_port);
    rule.service_only = true;
    return rule;
  }

  std::vector<Rule> Take() { return std::move(rules_); }

 private:
  std::vector<Rule> rules_;
};

void AddNameRules(Table& table, bool allow_lan) {
  table.PermitService("service dns udp", kBothFamilies, Proto::kUDP, kDnsPort);
  table.PermitService("service dns tcp", kBothFamilies, Proto::kTCP, kDnsPort);
  table.Block("dns udp", kNameBlockWeight, kOut, kBothFamilies, Proto::kUDP, kDnsPort);
  table.Block("dns tcp", kNameBlockWeight, kOut, kBothFamilies, Proto::kTCP, kDnsPort);
  if (allow_lan) return;

  table.Block("llmnr udp", kNameBlockWeight, kOut, kBothFamilies, Proto::kUDP, kLlmnrPort);
  table.Block("llmnr tcp", kNameBlockWeight, kOut, kBothFamilies, Proto::kTCP, kLlmnrPort);
  table.Block("mdns", kNameBlockWeight, kOut, kBothFamilies, Proto::kUDP, kMdnsPort);
  table.Block("netbios names", kNameBlockWeight, kOut, kV4, Proto::kUDP, kNetbiosNamePort);
}

// Without these the machine would lose its addresses and its router behind the block.
void AddLinkUpkeep(Table& table, bool block_v4, bool boot) {
  const auto permit = [&](std::string name, Direction direction, Families families, Proto proto,
                          uint16_t remote_port = 0, uint16_t local_port = 0) -> Rule& {
    Rule& rule =
        table.Permit(std::move(name), kLinkUpkeepWeight, direction, families, proto, remote_port);
    rule.local_port = local_port;
    rule.boot = boot;
    return rule;
  };

  // No remote is set, because a machine without an address asks by broadcast and does not know its
  // server yet.
  if (block_v4) permit("dhcp", kBothWays, kV4, Proto::kUDP, kDhcpServerPort, kDhcpClientPort);
  permit("dhcp6 out", kOut, kV6, Proto::kUDP, kDhcp6ServerPort, kDhcp6ClientPort).remote =
      kDhcp6Peers;
  permit("dhcp6 in", kIn, kV6, Proto::kUDP, kDhcp6ServerPort, kDhcp6ClientPort).remote =
      kLinkLocalV6;
  // The machine acts as a host here, so it may ask for routers but not advertise itself as one.
  permit("neighbour discovery out", kOut, kV6, Proto::kICMPv6).icmp_types = {
      kRouterSolicitation, kNeighbourSolicitation, kNeighbourAdvertisement};
  permit("neighbour discovery in", kIn, kV6, Proto::kICMPv6).icmp_types = {
      kRouterAdvertisement, kNeighbourSolicitation, kNeighbourAdvertisement, kRedirect};
}

void AddEndpoint(Table& table, const Endpoint& endpoint, bool block_v4) {
  const IpAddr addr = endpoint.addr.addr.Unmap().WithZone("");
  if (addr.Is4() && !block_v4) return;

  Rule& rule =
      table.PermitService("service to node", kBothFamilies, endpoint.proto, endpoint.addr.port);
  rule.v4 = addr.Is4();
  rule.v6 = addr.Is6();
  rule.remote = {Prefix::Single(addr)};
}

bool LiesInside(const Prefix& network, std::span<const Prefix> ranges) {
  return std::ranges::any_of(ranges, [&](const Prefix& range) {
    return network.bits() >= range.bits() && range.Contains(network.addr());
  });
}

// Each element as a list of its own, or one empty list if there is none.
template <typename T>
std::vector<std::vector<T>> OneByOne(const std::vector<T>& all) {
  std::vector<std::vector<T>> lists;
  for (const T& element : all) lists.push_back({element});
  // An empty list means no restriction, so it must give one pass; with none, Single would drop the
  // rule.
  if (lists.empty()) lists.emplace_back();
  return lists;
}

}  // namespace

std::vector<Rule> Rules(const Policy& policy, std::span<const Prefix> attached) {
  if (policy.mode == Mode::kOff) return {};

  const bool block = policy.mode == Mode::kBlock;
  const bool boot = block && policy.persistent;
  Table table;

  Rule& loopback = table.Permit("loopback", kLoopbackWeight, kBothWays, kBothFamilies);
  loopback.on = Interface::kLoopback;
  loopback.boot = boot;
  if (policy.tunnel) {
    table.Permit("tunnel", kTunnelWeight, kBothWays, kBothFamilies).on = Interface::kTunnel;
  }
  AddNameRules(table, policy.allow_lan);

  // The leak guard closes IPv6 only, and only when it would otherwise go around the tunnel.
  if (!block && !(policy.tunnel && policy.no_ipv6)) return table.Take();
  const Families closed = block ? kBothFamilies : kV6;

  AddLinkUpkeep(table, block, boot);
  table.PermitService("service https", closed, Proto::kTCP, kHttpsPort);
  for (const Endpoint& endpoint : policy.service) AddEndpoint(table, endpoint, block);
  if (policy.allow_lan) {
    const LocalNetworks lan = LAN(attached);
    // The leak guard leaves IPv4 open, so only the full block needs this exception.
    if (block) table.Permit("lan", kLanWeight, kBothWays, kV4).remote = lan.v4;
    table.Permit("lan6", kLanWeight, kBothWays, kV6).remote = lan.v6;
  }
  table.Block(block ? "block" : "block ipv6", kFinalBlockWeight, kBothWays, closed).boot = boot;
  return table.Take();
}

LocalNetworks LAN(std::span<const Prefix> attached) {
  LocalNetworks lan{.v4 = kLocalV4, .v6 = kLocalV6};
  for (const Prefix& prefix : attached) {
    const Prefix network = Prefix(prefix.addr().Unmap(), prefix.bits()).Masked();
    const bool v4 = network.addr().Is4();
    if (!network.IsValid() || !LiesInside(network, v4 ? kPrivateV4 : kPrivateV6)) continue;

    std::vector<Prefix>& list = v4 ? lan.v4 : lan.v6;
    if (std::ranges::find(list, network) == list.end()) list.push_back(network);
  }
  return lan;
}

// Crosses the two lists, prefixes outermost: 2 prefixes and 3 ICMP types make 6 rows, equal in all
// other fields, weight included.
std::vector<Rule> Single(std::span<const Rule> rules) {
  std::vector<Rule> single;
  for (const Rule& rule : rules) {
    for (const auto& remote : OneByOne(rule.remote)) {
      for (const auto& icmp_types : OneByOne(rule.icmp_types)) {
        Rule& copy = single.emplace_back(rule);
        copy.remote = remote;
        copy.icmp_types = icmp_types;
      }
    }
  }
  return single;
}

}  // namespace brindlex::firewall
