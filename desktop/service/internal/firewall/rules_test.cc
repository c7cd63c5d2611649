/*
 * Checks the table, the LAN ranges and the splitting through the public functions alone, with no
 * filtering engine. The two helpers reduce a table to its row names or pick one row by name, so
 * the names are part of what is tested and must change here when they change in the table.
 * Policies built here leave out the fields that keep their defaults.
 */
#include "desktop/service/internal/firewall/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlex::firewall {
namespace {

// Keeps the order and any repeats, so comparing the result also checks where each row stands.
std::vector<std::string> Names(const std::vector<Rule>& rules) {
  std::vector<std::string> names;
  for (const Rule& rule : rules) names.push_back(rule.name);
  return names;
}

// Gives the first row of that name, or null. The pointer leads into `rules`, so it must not
// outlive the vector.
const Rule* Find(const std::vector<Rule>& rules, std::string_view name) {
  for (const Rule& rule : rules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// What the leak guard yields with neither tunnel nor LAN access; the longer lists below start from
// a copy.
const std::vector<std::string> kNameRows = {
    "loopback",     "service dns udp", "service dns tcp", "dns udp",
    "dns tcp",      "llmnr udp",       "llmnr tcp",       "mdns",
    "netbios names"};

TEST(RulesTest, EmitsTheRowsOfEachMode) {
  const Endpoint node{Proto::kUDP, AddrPort::MustParse("198.51.100.21:51820")};
  struct Case {
    std::string name;
    Policy policy;
    std::vector<std::string> rows;
  };
  std::vector<std::string> block = kNameRows;
  for (const char* row : {"dhcp", "dhcp6 out", "dhcp6 in", "neighbour discovery out",
                          "neighbour discovery in", "service https", "block"}) {
    block.emplace_back(row);
  }
  std::vector<std::string> guard_no6 = kNameRows;
  // Rules appends the tunnel row right after loopback.
  guard_no6.insert(guard_no6.begin() + 1, "tunnel");
  // There is no dhcp row, since this mode leaves IPv4 open.
  for (const char* row : {"dhcp6 out", "dhcp6 in", "neighbour discovery out",
                          "neighbour discovery in", "service https", "block ipv6"}) {
    guard_no6.emplace_back(row);
  }

  // The off case also asks for persistence, an endpoint and LAN access, to show that the mode
  // alone empties the table. The value 7 is valid for a scoped enum, whose underlying type is int,
  // and gets the leak guard because Rules tests only for kOff and kBlock.
  const Case cases[] = {
      {"off", {.mode = Mode::kOff, .persistent = true, .service = {node}, .allow_lan = true}, {}},
      {"leak guard", {.mode = Mode::kLeakGuard}, kNameRows},
      {"leak guard with LAN access",
       {.mode = Mode::kLeakGuard, .allow_lan = true},
       {"loopback", "service dns udp", "service dns tcp", "dns udp", "dns tcp"}},
      {"leak guard, a tunnel with IPv6",
       {.mode = Mode::kLeakGuard, .tunnel = true},
       {"loopback", "tunnel", "service dns udp", "service dns tcp", "dns udp", "dns tcp",
        "llmnr udp", "llmnr tcp", "mdns", "netbios names"}},
      {"leak guard, a tunnel without IPv6, an IPv4 endpoint",
       {.mode = Mode::kLeakGuard, .tunnel = true, .service = {node}, .no_ipv6 = true},
       guard_no6},
      {"block", {.mode = Mode::kBlock}, block},
      {"any other mode is the leak guard", {.mode = static_cast<Mode>(7)}, kNameRows},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(Rules(c.policy, {})), c.rows) << c.name;
  // 9 loopback and name rows, 6 exceptions and the closing block.
  EXPECT_EQ(Rules({.mode = Mode::kBlock}, {}).size(), 16);
}

TEST(RulesTest, HoldsWhileBootingOnlyWhenPersistentlyBlocking) {
  const std::vector<std::string> boot = {"loopback",
                                         "dhcp",
                                         "dhcp6 out",
                                         "dhcp6 in",
                                         "neighbour discovery out",
                                         "neighbour discovery in",
                                         "block"};
  // One policy meets both conditions and each of the others lacks one. The leak guard has a tunnel
  // without IPv6 so that Rules goes on to the link upkeep rows, which take their boot flag from
  // it.
  for (const Policy& policy :
       {Policy{.mode = Mode::kBlock, .persistent = true},
        Policy{.mode = Mode::kBlock, .persistent = false},
        Policy{.mode = Mode::kLeakGuard, .persistent = true, .tunnel = true, .no_ipv6 = true}}) {
    std::vector<std::string> booting;
    for (const Rule& rule : Rules(policy, {})) {
      if (rule.boot) booting.push_back(rule.name);
    }
    const bool wanted = policy.mode == Mode::kBlock && policy.persistent;
    EXPECT_EQ(booting, wanted ? boot : std::vector<std::string>{});
  }
}

TEST(RulesTest, AllowsEachServiceEndpointByItsFamily) {
  // A mapped IPv4 address, a link-local address with a zone, and an address that was never set.
  const Policy policy{
      .mode = Mode::kBlock,
      .service = {{Proto::kUDP, AddrPort::MustParse("[::ffff:198.51.100.21]:51820")},
                  {Proto::kTCP, AddrPort{IpAddr::MustParse("fe80::1%eth0"), 443}},
                  {Proto::kUDP, AddrPort{}}}};
  std::vector<Rule> rows;
  for (const Rule& rule : Rules(policy, {})) {
    if (rule.name == "service to node") rows.push_back(rule);
  }
  ASSERT_EQ(rows.size(), 3);
  EXPECT_TRUE(rows[0].v4 && !rows[0].v6);
  EXPECT_EQ(rows[0].remote, std::vector{Prefix::MustParse("198.51.100.21/32")});
  EXPECT_EQ(rows[0].remote_port, 51820);
  EXPECT_EQ(rows[1].remote, std::vector{Prefix::MustParse("fe80::1/128")});
  EXPECT_EQ(rows[1].proto, Proto::kTCP);
  EXPECT_TRUE(rows[1].service_only && rows[1].weight == 12);
  // The unset address is of neither family, so both flags stay false.
  EXPECT_FALSE(rows[2].v4 || rows[2].v6);

  Policy guard = policy;
  guard.mode = Mode::kLeakGuard;
  // Without both flags the leak guard returns before it adds endpoints.
  guard.tunnel = guard.no_ipv6 = true;
  const std::vector<Rule> guarded = Rules(guard, {});
  EXPECT_EQ(Find(guarded, "service https")->v4, false);
  EXPECT_EQ(Find(guarded, "block ipv6")->v4, false);
  int endpoints = 0;
  for (const Rule& rule : guarded) endpoints += rule.name == "service to node";
  // The mapped address counts as IPv4 and drops out; the link-local and the unset one remain.
  EXPECT_EQ(endpoints, 2) << "the IPv4 endpoint needs no row when IPv4 is not blocked";
}

TEST(RulesTest, OpensOnlyPrivateAttachedNetworks) {
  const std::vector<Prefix> attached = {
      Prefix::MustParse("192.168.1.0/24"), Prefix::MustParse("192.168.1.77/24"),
      Prefix::MustParse("8.8.8.0/24"),     Prefix::MustParse("10.0.0.0/7"),
      Prefix::MustParse("fd00:1::/64"),    Prefix::MustParse("2001:db8::/32"),
      Prefix::MustParse("fe80::/64"),      Prefix::MustParse("::ffff:10.1.0.0/112"),
  };
  const LocalNetworks lan = LAN(attached);
  std::vector<std::string> v4, v6;
  for (const Prefix& prefix : lan.v4) v4.push_back(prefix.String());
  for (const Prefix& prefix : lan.v6) v6.push_back(prefix.String());
  EXPECT_EQ(v4, (std::vector<std::string>{"169.254.0.0/16", "224.0.0.0/24", "239.255.255.250/32",
                                          "255.255.255.255/32", "192.168.1.0/24"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"fe80::/10", "ff02::/16", "fd00:1::/64"}));

  const std::vector<Rule> rules = Rules({.mode = Mode::kBlock, .allow_lan = true}, attached);
  EXPECT_EQ(Find(rules, "lan")->remote, lan.v4);
  EXPECT_EQ(Find(rules, "lan6")->remote, lan.v6);
  EXPECT_EQ(Find(rules, "lan")->weight, 10);
  EXPECT_EQ(
      Find(Rules({.mode = Mode::kLeakGuard, .tunnel = true, .allow_lan = true, .no_ipv6 = true},
                 attached),
           "lan"),
      nullptr);
}

TEST(RulesTest, SplitsAlternativesPrefixFirst) {
  const Rule rule{.name = "r",
                  .remote = {Prefix::MustParse("10.0.0.0/8"), Prefix::MustParse("10.1.0.0/16")},
                  .icmp_types = {1, 2, 3}};
  const std::vector<Rule> single = Single({{rule, Rule{.name = "plain"}}});
  // Rows 0 to 2 hold the first prefix with types 1 to 3, rows 3 to 5 the second, and row 6 the
  // plain rule.
  ASSERT_EQ(single.size(), 7);
  EXPECT_EQ(single[0].remote, std::vector{Prefix::MustParse("10.0.0.0/8")});
  EXPECT_EQ(single[0].icmp_types, std::vector<uint8_t>{1});
  EXPECT_EQ(single[2].icmp_types, std::vector<uint8_t>{3});
  EXPECT_EQ(single[3].remote, std::vector{Prefix::MustParse("10.1.0.0/16")});
  EXPECT_EQ(single[6], Rule{.name = "plain"});

  const std::vector<Rule> block = Single(Rules({.mode = Mode::kBlock}, {}));
  int dhcp6 = 0, discovery = 0;
  for (const Rule& r : block) {
    dhcp6 += r.name == "dhcp6 out";
    discovery += r.name == "neighbour discovery in";
  }
  // One row for each of the 2 DHCPv6 peers, and one for each of the 4 inbound ICMP types.
  EXPECT_EQ(dhcp6, 2);
  EXPECT_EQ(discovery, 4);
}

TEST(RulesTest, ComparesPoliciesWithTheirEndpointsInOrder) {
  const Endpoint a{Proto::kUDP, AddrPort::MustParse("192.0.2.1:1")};
  const Endpoint b{Proto::kTCP, AddrPort::MustParse("192.0.2.2:2")};
  EXPECT_EQ((Policy{.mode = Mode::kBlock, .service = {a, b}}),
            (Policy{.mode = Mode::kBlock, .service = {a, b}}));
  EXPECT_NE((Policy{.mode = Mode::kBlock, .service = {a, b}}),
            (Policy{.mode = Mode::kBlock, .service = {b, a}}));
  // The zone counts here although the rules drop it, so two unequal policies can give the same
  // table.
  EXPECT_NE((Endpoint{Proto::kUDP, AddrPort{IpAddr::MustParse("fe80::1%a"), 1}}),
            (Endpoint{Proto::kUDP, AddrPort{IpAddr::MustParse("fe80::1%b"), 1}}));
}

}  // namespace
}  // namespace brindlex::firewall
