/*
 * Exercises the kill switch's firewall against a fake filtering engine, and in the last test
 * against the system's own. A policy usually goes through RulesOf and Set into a Firewall, and the
 * tests then judge the engine: they ask whether a described connection is permitted, compare
 * InForce snapshots, or read the state back with ReadFirewall. Each test has its own engine,
 * declared before the Firewall that refers to it and so destroyed after it.
 */
#include "desktop/service/internal/platform/firewall.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "base/json.h"
#include "base/testing/log_capture.h"
#include "base/testing/results.h"
#include "desktop/service/internal/platform/filters/firewall_state.h"
#include "os/filtering/testing/fake_engine.h"
#include "os/filtering/testing/system_engine.h"

namespace brindlex::platform {
namespace {

using firewall::Mode;
using firewall::Policy;
using firewall::Proto;
using os::Connection;
using os::FakeFilterEngine;

constexpr uint64_t kTunnel = 77;
// The networks the machine is taken to be attached to. The lan and netbios connections below fall
// in the IPv4 one, while public_lan lies outside both.
const std::vector<Prefix> kAttached = {Prefix::MustParse("192.168.1.0/24"),
                                       Prefix::MustParse("fd00:1::/64")};
const AddrPort kNode = AddrPort::MustParse("198.51.100.21:51820");
const AddrPort kNode6 = AddrPort::MustParse("[2001:db8::21]:51820");

Policy Block(bool persistent = false) {
  return {.mode = Mode::kBlock,
          .persistent = persistent,
          .service = {{Proto::kUDP, kNode}, {Proto::kUDP, kNode6}}};
}

std::vector<firewall::Rule> RulesOf(const Policy& policy) {
  return firewall::Rules(policy, kAttached);
}

// Derives the mode and the tunnel from the same policy as the rules, so that the arguments cannot
// disagree. Without a tunnel in the policy the interface passed is 0, which stands for none.
Result<> Set(Firewall& firewall, const Policy& policy) {
  return firewall.Set(RulesOf(policy), policy.mode == Mode::kBlock, policy.persistent,
                      policy.tunnel ? kTunnel : 0);
}

// What is in force, in a form that two states can be compared by.
std::multiset<std::tuple<std::string, uint32_t, uint32_t, uint8_t, size_t>> InForce(
    FakeFilterEngine& engine) {
  // A multiset, because one rule's filters for two prefixes can agree in all five fields, and a
  // lost copy must still show. Keys and flags are left out, so a set of filters that was rebuilt
  // under other keys compares equal.
  std::multiset<std::tuple<std::string, uint32_t, uint32_t, uint8_t, size_t>> filters;
  const os::FilterObjects objects = engine.Objects();
  for (const os::StoredFilter* stored : objects.Enforced()) {
    const os::Filter& filter = stored->filter;
    filters.emplace(filter.name, filter.layer.data1, filter.action, filter.weight,
                    filter.conditions.size());
  }
  return filters;
}

// Describes an outgoing connection on interface 2, which is not the tunnel. The address family
// picks the layer, and app stays empty unless the service is the sender, which is how the cases
// tell it from another program.
Connection Out(std::string_view remote, Proto proto, uint16_t port, bool service = false) {
  const IpAddr addr = IpAddr::MustParse(remote);
  return {.layer = addr.Is4() ? os::kLayerConnectV4 : os::kLayerConnectV6,
          .protocol = static_cast<uint8_t>(proto),
          .remote = addr,
          .remote_port = port,
          .local_port = 40000,
          .interface = 2,
          .app = service ? FakeFilterEngine::AppId() : ByteVector()};
}

Connection Through(Connection connection, uint64_t interface) {
  connection.interface = interface;
  return connection;
}

Connection Looped(Connection connection) {
  connection.loopback = true;
  return connection;
}

// Protocol 58 is ICMPv6. The message type travels in local_port, since Windows filtering keeps the
// ICMP type in the local port field.
Connection Icmp6(uint8_t type, bool in) {
  return {.layer = in ? os::kLayerAcceptV6 : os::kLayerConnectV6,
          .protocol = 58,
          .remote = IpAddr::MustParse("fe80::1"),
          .local_port = type,
          .interface = 2};
}

TEST(FirewallTest, LetsThroughExactlyWhatTheRuleTablePermits) {
  const Policy block = Block();
  Policy block_lan = Block();
  block_lan.allow_lan = true;
  block_lan.tunnel = true;
  // Leak guard lets ordinary traffic pass but stops other programs' DNS, mDNS and NetBIOS names
  // outside the tunnel. With no_ipv6 it also stops IPv6 outside the tunnel, apart from the service
  // and the router messages.
  const Policy guard{.mode = Mode::kLeakGuard, .tunnel = true, .service = block.service};
  const Policy guard_no6{
      .mode = Mode::kLeakGuard, .tunnel = true, .service = block.service, .no_ipv6 = true};
  const Policy off{};

  const Connection web = Out("203.0.113.5", Proto::kTCP, 443);
  const Connection web6 = Out("2001:db8::80", Proto::kTCP, 80);
  const Connection dns = Out("198.51.100.53", Proto::kUDP, 53);
  const Connection lan = Out("192.168.1.5", Proto::kTCP, 80);
  // Uses the same interface as lan but is not in kAttached, so allow_lan must not open it: the
  // exception goes by prefix, not by interface.
  const Connection public_lan = Out("8.8.8.8", Proto::kTCP, 80);
  const Connection mdns = Out("224.0.0.251", Proto::kUDP, 5353);
  const Connection netbios = Out("192.168.1.255", Proto::kUDP, 137);
  const Connection node = Out(kNode.addr.String(), Proto::kUDP, kNode.port);
  const Connection node6 = Out(kNode6.addr.String(), Proto::kUDP, kNode6.port);

  struct Case {
    std::string name;
    Connection connection;
    bool block, block_lan, guard, guard_no6, off;
  };
  const Case cases[] = {
      {"web", web, false, false, true, true, true},
      {"web through the tunnel", Through(web, kTunnel), false, true, true, true, true},
      {"web of the service", Out("203.0.113.5", Proto::kTCP, 443, true), true, true, true, true,
       true},
      {"web over IPv6", web6, false, false, true, false, true},
      {"web over IPv6 through the tunnel", Through(web6, kTunnel), false, true, true, true, true},
      {"dns", dns, false, false, false, false, true},
      {"dns through the tunnel", Through(dns, kTunnel), false, true, true, true, true},
      {"dns of the service", Out("198.51.100.53", Proto::kUDP, 53, true), true, true, true, true,
       true},
      {"loopback", Looped(Out("127.0.0.1", Proto::kTCP, 8080)), true, true, true, true, true},
      {"lan", lan, false, true, true, true, true},
      {"a public address on the lan", public_lan, false, false, true, true, true},
      {"mdns", mdns, false, true, false, false, true},
      {"netbios", netbios, false, true, false, false, true},
      {"the node", Out(kNode.addr.String(), Proto::kUDP, kNode.port, true), true, true, true, true,
       true},
      {"the node, by another program", node, false, false, true, true, true},
      {"the node over IPv6", Out(kNode6.addr.String(), Proto::kUDP, kNode6.port, true), true, true,
       true, true, true},
      {"the node over IPv6, by another program", node6, false, false, true, false, true},
      {"router solicitation", Icmp6(133, false), true, true, true, true, true},
      {"router advertisement", Icmp6(134, true), true, true, true, true, true},
      {"echo request over IPv6 on the link", Icmp6(128, false), false, true, true, false, true},
  };

  const std::pair<std::string, Policy> policies[] = {{"block", block},
                                                     {"block with lan", block_lan},
                                                     {"guard", guard},
                                                     {"guard without IPv6", guard_no6},
                                                     {"off", off}};
  for (size_t index = 0; index < std::size(policies); ++index) {
    const auto& [policy_name, policy] = policies[index];
    FakeFilterEngine engine;
    Firewall firewall(engine, Logger::Discard());
    ASSERT_OK(Set(firewall, policy));
    for (const Case& c : cases) {
      // Must keep the order of policies: index 3, the guard without IPv6, reads guard_no6. A
      // swapped pair would hold one policy to another's column.
      const bool wanted[] = {c.block, c.block_lan, c.guard, c.guard_no6, c.off};
      EXPECT_EQ(engine.Permits(c.connection), wanted[index]) << policy_name << ": " << c.name;
    }
  }
}

// The keys for persistent filters run from 0 to 511, so 512 filters just fit. One more must be
// refused, with the earlier policy still in force.
TEST(FirewallTest, KeepsPersistentFiltersWithinTheirKeys) {
  for (const int prefixes : {512, 513}) {
    FakeFilterEngine engine;
    Firewall firewall(engine, Logger::Discard());
    ASSERT_OK(Set(firewall, Block(true)));
    const auto before = InForce(engine);

    firewall::Rule wide{.name = "wide", .permit = true, .out = true, .v4 = true};
    for (int i = 0; i < prefixes; ++i) {
      // Distinct /32 prefixes, each of which becomes a filter of its own. The shift carries past
      // 255: i = 511 gives 1 and 255 as the last two bytes, i = 512 gives 2 and 0.
      wide.remote.push_back(Prefix(IpAddr::V4(10, 0, i >> 8, i & 0xFF), 32));
    }
    // Persistent but not blocking. Success also means that the filters of Block(true) made room,
    // as exactly 512 are read back and the last key ends in 01FF, which is 511.
    const Result<> set = firewall.Set({{wide}}, false, true, 0);
    if (prefixes == 512) {
      ASSERT_OK(set);
      FirewallState state;
      ASSERT_OK(ReadFirewall(state, engine));
      ASSERT_EQ(state.filters.size(), 512);
      EXPECT_EQ(state.filters.back().key, "{42524E44-4C58-4E03-9C1D-0A4B1E5F01FF}");
    } else {
      EXPECT_EQ(ErrorText(set), "platform: too many firewall filters");
      EXPECT_EQ(InForce(engine), before);
    }
  }
}

TEST(FirewallTest, ReportsPersistentFiltersWithTheirBootTimeTwins) {
  FakeFilterEngine engine;
  Firewall firewall(engine, Logger::Discard());
  ASSERT_OK(Set(firewall, Block(true)));

  FirewallState state;
  ASSERT_OK(ReadFirewall(state, engine));
  EXPECT_TRUE(state.provider && state.sublayer);
  EXPECT_EQ(state.provider_service, "Brindlex");
  ASSERT_GE(state.filters.size(), 8);
  // The first eight filters are loopback on four layers, in pairs: an even key holds the
  // persistent filter and the odd key after it the boot-time twin. Index 0 starts the first pair
  // and index 6 the last.
  for (int i = 0; i < 8; ++i) {
    const FirewallFilter& filter = state.filters[i];
    EXPECT_EQ(filter.key, PersistentKey(i).String());
    EXPECT_EQ(filter.name, "Brindlex: loopback");
    EXPECT_EQ(filter.flags, i % 2 == 0 ? os::kFilterPersistent : os::kFilterBootTime);
    EXPECT_EQ(filter.action, "permit");
  }
  EXPECT_EQ(state.filters[0].layer, "connect v4");
  EXPECT_EQ(state.filters[6].layer, "accept v6");
  // Loopback, the link's upkeep (dhcp once per way, the prefixes and types of the others) and the
  // final block have twins.
  EXPECT_EQ(state.boot_time, 4 + 2 + 2 + 1 + 3 + 4 + 4);
  EXPECT_EQ(state.persistent + state.boot_time, static_cast<int>(state.filters.size()));
}

// Another program's filter under the last of the keys, in a layer the kill switch does not use.
TEST(FirewallTest, ShowsAnotherLayerByItsKey) {
  FakeFilterEngine engine;
  Firewall firewall(engine, Logger::Discard());
  ASSERT_OK(Set(firewall, Block(true)));
  const os::FilterKey layer{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  {
    const auto other = Must(engine.Open({.name = "other"}));
    // Persistent, so it outlives the session that added it, which ends with this scope. It names
    // no action, and the state below shows such a filter as a block.
    ASSERT_OK(other->AddFilter({.key = PersistentKey(511),
                                .name = "other",
                                .flags = os::kFilterPersistent,
                                .provider = kProviderKey,
                                .layer = layer,
                                .sublayer = kSublayerKey}));
  }

  FirewallState state;
  ASSERT_OK(ReadFirewall(state, engine));
  const FirewallFilter& last = state.filters.back();
  EXPECT_EQ(last.key, "{42524E44-4C58-4E03-9C1D-0A4B1E5F01FF}");
  EXPECT_EQ(last.layer, "{12345678-9ABC-DEF0-0102-030405060708}");
  EXPECT_EQ(last.action, "block");
  EXPECT_EQ(last.flags, os::kFilterPersistent) << "without the bit that the engine sets";
}

TEST(FirewallTest, BuildsEachFilterFromItsRule) {
  FakeFilterEngine engine;
  Firewall firewall(engine, Logger::Discard());
  ASSERT_OK(Set(firewall, Block()));

  std::vector<const os::Filter*> netbios;
  const os::Filter* node6 = nullptr;
  const os::FilterObjects objects = engine.Objects();
  // The pointers lead into objects, which must outlive them. The service rule yields filters for
  // both families, so node6 is picked by its layer as well as its name.
  for (const auto& [id, stored] : objects.filters) {
    if (stored.filter.name == "Brindlex: netbios names") netbios.push_back(&stored.filter);
    if (stored.filter.name == "Brindlex: service to node" &&
        stored.filter.layer == os::kLayerConnectV6) {
      node6 = &stored.filter;
    }
  }
  ASSERT_EQ(netbios.size(), 1);
  EXPECT_EQ(netbios[0]->layer, os::kLayerConnectV4);
  ASSERT_EQ(netbios[0]->conditions.size(), 2);
  // Protocol 17 is UDP. std::get throws if the condition at this position is of another kind, so
  // the order of the conditions is checked too.
  EXPECT_EQ(std::get<os::match::Protocol>(netbios[0]->conditions[0]).number, 17);
  EXPECT_EQ(std::get<os::match::RemotePort>(netbios[0]->conditions[1]).port, 137);

  ASSERT_NE(node6, nullptr);
  ASSERT_EQ(node6->conditions.size(), 4);
  EXPECT_TRUE(std::holds_alternative<os::match::Protocol>(node6->conditions[0]));
  EXPECT_TRUE(std::holds_alternative<os::match::RemotePort>(node6->conditions[1]));
  EXPECT_EQ(std::get<os::match::RemoteAddress>(node6->conditions[2]).prefix,
            Prefix::Single(kNode6.addr));
  EXPECT_EQ(std::get<os::match::Application>(node6->conditions[3]).id, FakeFilterEngine::AppId());
  EXPECT_EQ(node6->weight, 12);
  EXPECT_EQ(node6->action, os::kActionPermit);
}

// Counts engine calls to tell a skipped change from a repeated one. The same persistent policy
// must cost none, the same dynamic policy just the two session probes.
TEST(FirewallTest, LeavesTheEngineAloneForTheSamePolicy) {
  FakeFilterEngine engine;
  Firewall firewall(engine, Logger::Discard());
  ASSERT_OK(Set(firewall, Block(true)));
  int calls = engine.calls();
  ASSERT_OK(Set(firewall, Block(true)));
  EXPECT_EQ(engine.calls(), calls);

  // Dynamic filters go with their session, so each session is asked whether it still lives.
  ASSERT_OK(Set(firewall, Block()));
  calls = engine.calls();
  ASSERT_OK(Set(firewall, Block()));
  EXPECT_EQ(engine.calls(), calls + 2);

  Policy other = Block();
  other.allow_lan = true;
  ASSERT_OK(Set(firewall, other));
  // calls dates from before the previous Set, whose two probes are the 2 here. A higher count
  // shows that the changed policy did more than be skipped.
  EXPECT_GT(engine.calls(), calls + 2);
}

// Each change, failed at each of its calls in turn: the machine stays closed throughout, what is
// in force is what some committed transaction left, and the next attempt repairs everything.
TEST(FirewallTest, SurvivesAFailureAtEveryCallOfAChange) {
  Policy block_tunnel = Block();
  block_tunnel.tunnel = true;
  // The first three changes go from block to block and must never open the machine. The last two
  // start or end with no policy, so traffic may pass at one end.
  const std::pair<Policy, Policy> changes[] = {
      {Block(false), Block(true)}, {Block(true), Block(false)}, {Block(false), block_tunnel},
      {Policy{}, Block(true)},     {Block(true), Policy{}},
  };
  const Connection web = Out("203.0.113.5", Proto::kTCP, 443);

  for (const auto& [from, to] : changes) {
    SCOPED_TRACE(testing::Message()
                 << "from mode " << static_cast<int>(from.mode)
                 << (from.persistent ? " persistent" : "") << " to mode "
                 << static_cast<int>(to.mode) << (to.persistent ? " persistent" : ""));
    const auto fresh = [&](Firewall& firewall) { ASSERT_OK(Set(firewall, from)); };
    int calls = 0;
    std::multiset<std::tuple<std::string, uint32_t, uint32_t, uint8_t, size_t>> wanted;
    {
      FakeFilterEngine engine;
      Firewall firewall(engine, Logger::Discard());
      fresh(firewall);
      // A trial run without failures. The calls counted from here are those of the change alone,
      // and the loop below fails each of them by number. What this run leaves in force is the goal
      // for every later one.
      const int start = engine.calls();
      ASSERT_OK(Set(firewall, to));
      calls = engine.calls() - start;
      wanted = InForce(engine);
    }

    for (int n = 0; n < calls; ++n) {
      for (const bool engine_code : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << "call " << n << (engine_code ? "" : ", connection lost"));
        FakeFilterEngine engine;
        Firewall firewall(engine, Logger::Discard());
        fresh(firewall);
        const auto before = InForce(engine);
        // True only if both ends of the change block. From Policy{} to Block(true) it is false,
        // since web passes before the change.
        const bool closed = from.mode == Mode::kBlock && to.mode == Mode::kBlock;
        // Looks at the objects while the change is under way, so a gap that opens and shuts again
        // within one Set is caught. A check after Set would miss it.
        engine.SetObserver([&](const os::FilterObjects& objects) {
          EXPECT_TRUE(!closed || !FakeFilterEngine::Permits(objects, web));
        });
        engine.FailCall(n, engine_code ? FilterError(os::FilterCode::kInUse, "injected")
                                       : Error("the connection to the engine broke"));

        const Result<> set = Set(firewall, to);
        if (set) {
          // Only a failed probe of the sessions after the change may pass unnoticed.
          engine.SetObserver(nullptr);
          EXPECT_EQ(InForce(engine), wanted);
          continue;
        }
        // What a committed transaction left: the old filters, or the new ones.
        const auto after = InForce(engine);
        // A change from block to block may also end at a mixture of old and new, for which the
        // next line asks only that the machine is closed. Other changes must leave exactly the old
        // filters or the new ones.
        EXPECT_TRUE(after == before || after == wanted || closed);
        EXPECT_TRUE(!closed || !engine.Permits(web));
        // The same Firewall tries again. What it remembers of the failed attempt must not make it
        // take the change for done.
        ASSERT_OK(Set(firewall, to));
        // Closing the sessions ends the dynamic filters, as it should.
        engine.SetObserver(nullptr);
        EXPECT_EQ(InForce(engine), wanted);
      }
    }
  }
}

// Status has to come between the damage and the repair. Set with an unchanged persistent policy
// makes no engine call, as LeavesTheEngineAloneForTheSamePolicy shows, so on its own it would not
// see that a filter is missing.
TEST(FirewallTest, NoticesAndRepairsDrift) {
  FakeFilterEngine engine;
  LogCapture log;
  Firewall firewall(engine, log.logger());
  ASSERT_OK(Set(firewall, Block(true)));
  const auto wanted = InForce(engine);

  {
    auto other = Must(engine.Open({.name = "someone else"}));
    ASSERT_OK(other->DeleteFilterByKey(PersistentKey(3)));
  }
  // Called twice to show that the finding is logged once rather than at each call, and that it is
  // no error to the caller.
  EXPECT_OK(firewall.Status());
  EXPECT_OK(firewall.Status());
  EXPECT_EQ(log.Count("does not hold the rules as they were set"), 1);

  ASSERT_OK(Set(firewall, Block(true)));
  EXPECT_EQ(InForce(engine), wanted);
}

// blocked tells whether the policy closes the machine, so leak guard reports false although it
// stops some traffic. The empty log shows that Status found the rules as they were set.
TEST(FirewallTest, ReportsWhatBlocks) {
  struct Case {
    std::string name;
    Policy policy;
    FirewallStatus status;
  };
  const Case cases[] = {
      {"nothing", Policy{}, {.blocked = false, .persistent = false}},
      {"block", Block(), {.blocked = true, .persistent = false}},
      {"persistent block", Block(true), {.blocked = true, .persistent = true}},
      {"leak guard",
       {.mode = Mode::kLeakGuard, .persistent = true, .tunnel = true, .no_ipv6 = true},
       {.blocked = false, .persistent = true}},
  };
  for (const Case& c : cases) {
    FakeFilterEngine engine;
    LogCapture log;
    Firewall firewall(engine, log.logger());
    ASSERT_OK(Set(firewall, c.policy));
    const Result<FirewallStatus> status = firewall.Status();
    ASSERT_OK(status);
    EXPECT_EQ(*status, c.status) << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

TEST(FirewallTest, RenewsLostSessions) {
  FakeFilterEngine engine;
  LogCapture log;
  Firewall firewall(engine, log.logger());
  ASSERT_OK(Set(firewall, Block()));
  const auto wanted = InForce(engine);

  // The loss is noticed by the next status, and the next change repairs it.
  engine.LoseSessions();
  EXPECT_TRUE(InForce(engine).empty());
  ASSERT_OK(firewall.Status());
  ASSERT_OK(Set(firewall, Block()));
  EXPECT_EQ(InForce(engine), wanted);
  EXPECT_TRUE(log.Has("lost the firewall session"));

  // Rules that leave a gap are refused after a renewal in block mode.
  engine.LoseSessions();
  // Without its last rule the list no longer closes the machine. It goes to firewall.Set directly,
  // with block still true, because the helper would build the whole list again.
  std::vector<firewall::Rule> open = RulesOf(Block());
  open.pop_back();
  EXPECT_EQ(ErrorText(firewall.Set(open, true, false, 0)),
            "platform: the rules were set again after the filtering engine lost the session, and "
            "they do not close the machine");

  engine.LoseSessions();
  EXPECT_TRUE(firewall.Status().has_value());
}

// The same policy set again after the engine lost its sessions: dynamic filters went with them
// and are put back, persistent ones stayed in the store and are left alone.
TEST(FirewallTest, RestoresTheSamePolicyAfterLostSessions) {
  Policy guard{.mode = Mode::kLeakGuard, .tunnel = true, .no_ipv6 = true};
  const struct {
    std::string_view name;
    Policy policy;
    bool lost;  // whether the filters go with the sessions
  } cases[] = {
      {"leak guard", guard, true},
      {"block", Block(), true},
      {"persistent block", Block(true), false},
  };
  for (const auto& c : cases) {
    FakeFilterEngine engine;
    LogCapture log;
    Firewall firewall(engine, log.logger());
    ASSERT_OK(Set(firewall, c.policy)) << c.name;
    const auto wanted = InForce(engine);

    engine.LoseSessions();
    EXPECT_EQ(InForce(engine).empty(), c.lost) << c.name;
    ASSERT_OK(Set(firewall, c.policy)) << c.name;
    EXPECT_EQ(InForce(engine), wanted) << c.name;
    EXPECT_EQ(log.Has("lost the firewall session"), c.lost) << c.name;
  }
}

// A missing library is reported by Set and ReadFirewall, not by the constructor. The failure does
// not stick: the same Firewall succeeds once the library loads.
TEST(FirewallTest, FailsWithoutTheFilteringLibrary) {
  FakeFilterEngine engine;
  engine.FailLoad(Error("fwpuclnt.dll: not found"));
  Firewall firewall(engine, Logger::Discard());
  EXPECT_EQ(ErrorText(Set(firewall, Block())),
            "platform: the filtering platform: fwpuclnt.dll: not found");
  FirewallState state;
  EXPECT_FALSE(ReadFirewall(state, engine));
  engine.FailLoad(std::nullopt);
  EXPECT_OK(Set(firewall, Block()));
}

// The Firewall goes out of scope first, while its persistent filters stay in the engine for
// ResetFirewall to remove. The second reset shows that finding nothing to remove is no error.
TEST(FirewallTest, ResetLeavesNothingBehind) {
  FakeFilterEngine engine;
  {
    Firewall firewall(engine, Logger::Discard());
    ASSERT_OK(Set(firewall, Block(true)));
  }
  ASSERT_OK(ResetFirewall(engine));
  FirewallState state;
  ASSERT_OK(ReadFirewall(state, engine));
  EXPECT_EQ(json::Marshal(state), json::Marshal(FirewallState{}));
  EXPECT_TRUE(engine.Objects().filters.empty());
  EXPECT_TRUE(engine.Objects().sublayers.empty());
  EXPECT_OK(ResetFirewall(engine));
}

// Two Firewalls share one engine, one with persistent rules and one with dynamic rules that stay
// in force as a live service's would. A refused reset must delete nothing, so the whole snapshot
// is compared, not just the dynamic part.
TEST(FirewallTest, ResetRefusesWhileARunningServiceHoldsFilters) {
  FakeFilterEngine engine;
  Firewall persistent(engine, Logger::Discard());
  ASSERT_OK(Set(persistent, Block(true)));
  persistent.Close();
  Firewall running(engine, Logger::Discard());
  ASSERT_OK(running.Set(RulesOf(Block()), true, false, 0));
  ASSERT_OK(Set(persistent, Block(true)));
  const auto before = InForce(engine);

  EXPECT_EQ(ErrorText(ResetFirewall(engine)),
            "platform: filters of the kill switch are still in force: is the service running? "
            "Stop it and reset again");
  EXPECT_EQ(InForce(engine), before);
}

// The whole road over this system's engine binding: its transactions, keys, reads and reset.
TEST(FirewallTest, WorksOverThisSystemsEngine) {
  // Asks for a network of its own and skips the test where there is none to be had. system must
  // stay alive as long as engine, which refers into it.
  const Result<os::SystemEngine> system = os::EnterOwnNetwork();
  if (!system) GTEST_SKIP() << system.error().text();
  os::FilterEngine& engine = *system->engine;
  {
    Firewall firewall(engine, Logger::Discard());
    ASSERT_OK(Set(firewall, Block(true)));
    EXPECT_EQ(Must(firewall.Status()), (FirewallStatus{.blocked = true, .persistent = true}));
    ASSERT_OK(Set(firewall, Block(false)));
    EXPECT_EQ(Must(firewall.Status()), (FirewallStatus{.blocked = true, .persistent = false}));
    // Dynamic filters make the reset fail. Going back to persistent ones, which remain after the
    // Firewall is gone, gives the reset after this scope something it may remove.
    EXPECT_FALSE(ResetFirewall(engine)) << "the dynamic filters are in force";
    ASSERT_OK(Set(firewall, Block(true)));
  }
  FirewallState state;
  ASSERT_OK(ReadFirewall(state, engine));
  EXPECT_GT(state.boot_time, 0);
  ASSERT_OK(ResetFirewall(engine));
  // state still holds the filters of the first read, so the comparison also shows that
  // ReadFirewall replaces what it is given.
  ASSERT_OK(ReadFirewall(state, engine));
  EXPECT_EQ(json::Marshal(state), json::Marshal(FirewallState{}));
  EXPECT_EQ(os::UnfreedEngineMemory(), 0);
}

}  // namespace
}  // namespace brindlex::platform
