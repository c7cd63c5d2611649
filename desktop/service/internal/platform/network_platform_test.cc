/*
 * Tests NetworkPlatform and the PlatformTunnel it hands out over a fake IP Helper, a fake
 * filtering engine and a fake driver, so nothing touches the real machine. The fixture builds a
 * small network, opens the platform over it and clears the change signal; a test then edits the
 * fake network and looks at what the platform reports or what it wrote back. Tunnels come from
 * OpenAdapter, which adopts an adapter added straight to the fake IP Helper, or from OpenTunnel,
 * which goes through the driver. The health cases run from one table, each breaking a configured
 * tunnel in its own way.
 */
#include "desktop/service/internal/platform/network_platform.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/results.h"
#include "brindlewg/tun/testing/fake_driver.h"
#include "desktop/service/internal/platform/adapter.h"
#include "os/filtering/testing/fake_engine.h"
#include "os/network/testing/fake_ip_helper.h"

namespace brindlex::platform {
namespace {

using os::Family;

// Wifi has luid 10 but index 3, ethernet 20 and 4, the adapter 90 and 9, so code that mixes up the
// two kinds of number fails here.
constexpr os::Luid kWifi = 10;
constexpr os::Luid kEthernet = 20;
constexpr os::Luid kLoopback = 1;
constexpr os::Luid kAdapter = 90;

const IpAddr kGateway = IpAddr::MustParse("192.168.1.1");

os::Route Default(os::Luid luid, std::string_view next_hop, uint32_t metric = 0) {
  const IpAddr hop = IpAddr::MustParse(next_hop);
  return {.luid = luid,
          .destination = Prefix(os::Unspecified(os::FamilyOf(hop)), 0),
          .next_hop = hop,
          .metric = metric};
}

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    ip_.AddInterface({.luid = kLoopback, .index = 1, .name = "lo", .up = true, .loopback = true});
    // The second argument is the interface's metric, which adds to that of a route: wifi's default
    // route below costs 25 + 0.
    ip_.AddInterface({.luid = kWifi, .index = 3, .name = "wifi", .up = true}, 25);
    ip_.AddInterface({.luid = kEthernet, .index = 4, .name = "ethernet", .up = true}, 5);
    ASSERT_OK(ip_.AddAddress(kLoopback, Prefix::MustParse("127.0.0.1/8")));
    ASSERT_OK(ip_.AddAddress(kWifi, Prefix::MustParse("192.168.1.77/24")));
    ASSERT_OK(ip_.AddAddress(kWifi, Prefix::MustParse("fd00:1::77/64")));
    ASSERT_OK(ip_.AddRoute(Default(kWifi, "192.168.1.1")));
    // The check is a lambda over the member, so a test can change driver_present_ after the
    // platform is open and the next call sees it.
    platform_ = Must(NetworkPlatform::Open(log_.logger(), ip_, engine_, driver_,
                                           [this] { return driver_present_; }));
    // Drops any signal left from opening, so that a test sees only those it causes itself.
    platform_->Changes().Clear();
  }

  // Opens a tunnel through the adopting path. The callback adds the interface under the name the
  // platform passes in, since the platform has to find the adapter again afterwards.
  std::unique_ptr<PlatformTunnel> OpenAdapter() {
    auto tunnel = Must(platform_->OpenTunnelWith(1500, [this](std::string_view name) -> Result<> {
      ip_.AddInterface({.luid = kAdapter,
                        .index = 9,
                        .name = std::string(name),
                        .up = true,
                        .point_to_point = true},
                       0, adapter_ipv6_);
      return {};
    }));
    // NetworkPlatform's tunnels are PlatformTunnels, so the static cast holds; release hands the
    // ownership over to the new pointer.
    return std::unique_ptr<PlatformTunnel>(static_cast<PlatformTunnel*>(tunnel.release()));
  }

  LogCapture log_;
  os::FakeIpHelper ip_;
  os::FakeFilterEngine engine_;
  // An adapter made by the driver gets luid 91, apart from the 90 of OpenAdapter, so a test can
  // hold both and tell them apart.
  tun::FakeDriver driver_{kAdapter + 1};
  Result<> driver_present_;
  bool adapter_ipv6_ = true;
  // Declared last and so destroyed first: the platform keeps references to the fakes above, and
  // its destructor still closes it over them.
  std::unique_ptr<NetworkPlatform> platform_;
};

TEST_F(PlatformTest, ChoosesTheCheapestUpDefaultRoute) {
  // Wifi's route costs 25 with its interface; ethernet's 5 + 20.
  ASSERT_OK(ip_.AddRoute(Default(kEthernet, "10.0.0.1", 20)));
  // Both routes cost 25, so this also settles a tie: wifi keeps it.
  EXPECT_EQ(platform_->DefaultInterface(Family::kIPv4, 0).luid, kWifi);
  ip_.SetUp(kWifi, false);
  EXPECT_EQ(platform_->DefaultInterface(Family::kIPv4, 0).luid, kEthernet);
  // With wifi down and ethernet skipped nothing is left, and the result is zeros, not an error.
  EXPECT_EQ(platform_->DefaultInterface(Family::kIPv4, kEthernet).luid, 0);
  // The fixture has IPv6 addresses but no IPv6 default route, and an address alone does not make
  // an interface the default.
  EXPECT_EQ(platform_->DefaultInterface(Family::kIPv6, 0).index, 0);
}

TEST_F(PlatformTest, NamesThePhysicalNetwork) {
  EXPECT_EQ(platform_->NetworkID(), "10|192.168.1.1|192.168.1.0/24");

  // The tunnel's own cheaper default route does not count.
  auto tunnel = OpenAdapter();
  // The adapter's metric is 0, so this route costs 0 against wifi's 25 and would win if the tunnel
  // were not left out.
  ASSERT_OK(ip_.AddRoute(Default(kAdapter, "0.0.0.0")));
  EXPECT_EQ(platform_->NetworkID(), "10|192.168.1.1|192.168.1.0/24");

  ASSERT_OK(ip_.DeleteRoute(Default(kWifi, "192.168.1.1")));
  ASSERT_OK(ip_.AddRoute(Default(kWifi, "fd00:1::1")));
  // Only IPv4 names the network: with an IPv6 default route alone the name is empty.
  EXPECT_EQ(platform_->NetworkID(), "");
}

TEST_F(PlatformTest, SignalsOnceForAChangedDefaultRoute) {
  const std::string before = platform_->NetworkID();
  ASSERT_OK(ip_.AddRoute({.luid = kWifi, .destination = Prefix::MustParse("10.9.0.0/16")}));
  EXPECT_FALSE(platform_->Changes().Clear()) << "not a default route";
  // This is a default route, but it costs 25 + 50 = 75 against 25, so the name of the network
  // stays the same and no signal follows.
  ASSERT_OK(ip_.AddRoute(Default(kWifi, "192.168.1.2", 50)));
  EXPECT_FALSE(platform_->Changes().Clear()) << "the same network";

  // At 5 + 0 this beats wifi's 25, so the default moves to ethernet.
  ASSERT_OK(ip_.AddRoute(Default(kEthernet, "10.0.0.1")));
  ASSERT_OK(ip_.AddAddress(kEthernet, Prefix::MustParse("10.0.0.5/24")));
  ASSERT_OK(ip_.DeleteRoute(Default(kWifi, "192.168.1.1")));
  // Clear takes the pending signal and tells whether there was one. Signals do not add up, so the
  // three changes above leave a single one.
  EXPECT_TRUE(platform_->Changes().Clear());
  EXPECT_FALSE(platform_->Changes().Clear()) << "one signal for many changes";
  EXPECT_NE(platform_->NetworkID(), before);
}

// An address that appears on the adapter is the tunnel's own doing and stays silent, while one
// that disappears from it signals. On another interface a new address is enough, even on ethernet,
// which has no default route here.
TEST_F(PlatformTest, SignalsAddressesOfOtherInterfacesAndLossesOnTheAdapter) {
  auto tunnel = OpenAdapter();
  platform_->Changes().Clear();
  ASSERT_OK(ip_.AddAddress(kAdapter, Prefix::MustParse("10.64.0.2/32")));
  EXPECT_FALSE(platform_->Changes().Clear());
  ASSERT_OK(ip_.DeleteAddress(kAdapter, Prefix::MustParse("10.64.0.2/32")));
  EXPECT_TRUE(platform_->Changes().Clear());
  ASSERT_OK(ip_.AddAddress(kEthernet, Prefix::MustParse("10.0.0.5/24")));
  EXPECT_TRUE(platform_->Changes().Clear());
}

TEST_F(PlatformTest, ListsAttachedNetworksOnce) {
  ASSERT_OK(ip_.AddAddress(kEthernet, Prefix::MustParse("192.168.1.80/24")));
  auto tunnel = OpenAdapter();
  ASSERT_OK(ip_.AddAddress(kAdapter, Prefix::MustParse("10.64.0.2/16")));
  std::vector<std::string> texts;
  for (const Prefix& prefix : platform_->Attached(kAdapterName)) texts.push_back(prefix.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.0/24", "fd00:1::/64"}));
}

TEST_F(PlatformTest, KnowsItsOwnAddresses) {
  EXPECT_TRUE(platform_->Local(IpAddr::MustParse("127.0.0.1")));
  // The IPv4-mapped IPv6 form counts as the IPv4 address inside it.
  EXPECT_TRUE(platform_->Local(IpAddr::MustParse("::ffff:192.168.1.77")));
  EXPECT_TRUE(platform_->Local(IpAddr::MustParse("fd00:1::77")));
  // A neighbour on the same subnet is not this machine: whole addresses are compared, not
  // prefixes.
  EXPECT_FALSE(platform_->Local(IpAddr::MustParse("192.168.1.78")));
}

TEST_F(PlatformTest, BindsOutsideOnlyWhileATunnelExists) {
  // Without a tunnel the call succeeds and ties nothing. The socket numbers are made up; each
  // serves as the key under which the fake records a binding.
  ASSERT_OK(platform_->BindOutside("tcp4", "198.51.100.10:443", 5));
  EXPECT_TRUE(ip_.bound().empty());

  auto tunnel = OpenAdapter();
  ASSERT_OK(ip_.AddRoute(Default(kAdapter, "0.0.0.0")));
  ASSERT_OK(platform_->BindOutside("tcp4", "127.0.0.1:8080", 6));
  ASSERT_OK(platform_->BindOutside("tcp4", "192.168.1.77:8080", 7));
  ASSERT_OK(platform_->BindOutside("tcp4", "198.51.100.10:443", 8));
  // A mapped address on an IPv6 socket travels as IPv4, so the socket is tied with the IPv4 option
  // to wifi's index 3.
  ASSERT_OK(platform_->BindOutside("tcp6", "[::ffff:198.51.100.10]:443", 9));
  // There is no IPv6 default route outside the tunnel. The call has to fail here, as an untied
  // socket could go out through the tunnel.
  EXPECT_EQ(ErrorText(platform_->BindOutside("tcp6", "[2001:db8::10]:443", 10)),
            "platform: no network outside the tunnel");

  const auto bound = ip_.bound();
  // Only sockets 8 and 9 are tied; 6 and 7 went to this machine's own addresses.
  EXPECT_EQ(bound.size(), 2);
  EXPECT_EQ(bound.at(8), std::pair(Family::kIPv4, uint32_t{3}));
  EXPECT_EQ(bound.at(9), std::pair(Family::kIPv4, uint32_t{3}));
}

// Keeps the last index and blackhole flag given for each family. The IPv6 call records and then
// fails, like a bind that has no IPv6 socket open.
class RecordingBind final : public conn::BindSocketToInterface {
 public:
  Result<> BindSocketToInterface4(uint32_t index, bool blackhole) override {
    v4 = {index, blackhole};
    return {};
  }
  Result<> BindSocketToInterface6(uint32_t index, bool blackhole) override {
    v6 = {index, blackhole};
    return Error("no IPv6 socket");
  }
  std::pair<uint32_t, bool> v4, v6;
};

TEST_F(PlatformTest, PinsTheTunnelsSocketsOutside) {
  auto tunnel = OpenAdapter();
  RecordingBind bind;
  ASSERT_OK(tunnel->Pin(&bind));
  EXPECT_EQ(bind.v4, std::pair(uint32_t{3}, false));
  // With no IPv6 network outside, index 0 comes with blackhole set, so that IPv6 packets are
  // dropped rather than sent back into the tunnel.
  EXPECT_EQ(bind.v6, std::pair(uint32_t{0}, true));
  // A failure for IPv6 is logged and Pin still succeeds.
  EXPECT_TRUE(log_.Has("platform: IPv6 socket not tied"));
  EXPECT_OK(tunnel->Pin(nullptr));
}

TEST_F(PlatformTest, ConfiguresTheAdapter) {
  // Has to come before OpenAdapter, which reads the flag as it adds the interface.
  adapter_ipv6_ = false;
  auto tunnel = OpenAdapter();
  ASSERT_OK(
      tunnel->Configure({.addresses = {Prefix::MustParse("10.64.0.2/32")},
                         .routes = {Prefix::MustParse("10.1.2.3/8"), Prefix::MustParse("::/0")},
                         .dns = {IpAddr::MustParse("10.64.0.1")},
                         .mtu = 0}));
  // The IPv6 route asked for above is passed over with one log line, and Configure succeeds.
  EXPECT_EQ(log_.Count("platform: the adapter has no IPv6"), 1);
  const auto routes = Must(ip_.Routes(Family::kIPv4));
  EXPECT_NE(std::ranges::find(routes, os::Route{.luid = kAdapter,
                                                .destination = Prefix::MustParse("10.0.0.0/8"),
                                                .next_hop = IpAddr::Unspecified4(),
                                                .metric = 0}),
            routes.end());
  EXPECT_EQ(Must(ip_.GetIpInterface(kAdapter, Family::kIPv4)).mtu, 1500);
  EXPECT_EQ(Must(ip_.NameServers(kAdapter)), std::vector{IpAddr::MustParse("10.64.0.1")});

  // Lists left empty mean none, not unchanged: the name servers set before are taken off. Only an
  // mtu of zero leaves the old value.
  ASSERT_OK(tunnel->Configure({.mtu = 1380}));
  EXPECT_EQ(Must(ip_.GetIpInterface(kAdapter, Family::kIPv4)).mtu, 1380);
  EXPECT_TRUE(Must(ip_.NameServers(kAdapter)).empty());
}

// A renewed configuration takes off only the addresses it no longer wants: taking off one that
// stays would signal a change of network, and on some systems take the routes along.
TEST_F(PlatformTest, ReconfiguringKeepsTheAddressesStillWanted) {
  auto tunnel = OpenAdapter();
  // Lists IPv4 before IPv6, the order of network.addresses, so the two can be compared directly.
  const auto adapter_addresses = [this] {
    std::vector<Prefix> on;
    for (const Family family : {Family::kIPv4, Family::kIPv6}) {
      for (const os::UnicastAddress& address : Must(ip_.Addresses(family))) {
        if (address.luid == kAdapter) on.push_back(address.prefix);
      }
    }
    return on;
  };
  Network network{
      .addresses = {Prefix::MustParse("10.64.0.2/32"), Prefix::MustParse("fd64::2/128")},
      .routes = {Prefix::MustParse("0.0.0.0/0")}};
  ASSERT_OK(tunnel->Configure(network));
  platform_->Changes().Clear();

  ASSERT_OK(tunnel->Configure(network));
  // Taking an address off the adapter would signal, so silence shows that neither was removed, not
  // even for a moment.
  EXPECT_FALSE(platform_->Changes().Clear());
  EXPECT_EQ(adapter_addresses(), network.addresses);

  network.addresses = {Prefix::MustParse("10.64.0.3/32"), Prefix::MustParse("fd64::2/128")};
  ASSERT_OK(tunnel->Configure(network));
  EXPECT_TRUE(platform_->Changes().Clear());
  EXPECT_EQ(adapter_addresses(), network.addresses);
  EXPECT_OK(tunnel->Check());
}

// The routes that the system makes for each address (its host route and on-link route) are the
// system's: nothing makes them again once taken off, so configuring leaves them be.
TEST_F(PlatformTest, TheSystemsRoutesForTheAddressesOutlastEveryConfigure) {
  auto tunnel = OpenAdapter();
  const auto system_routes = [this] {
    std::vector<Prefix> on;
    for (const Family family : {Family::kIPv4, Family::kIPv6}) {
      for (const os::Route& route : Must(ip_.Routes(family))) {
        if (route.luid == kAdapter && route.system) on.push_back(route.destination);
      }
    }
    return on;
  };
  Network network{.addresses = {Prefix::MustParse("10.64.0.2/24"), Prefix::MustParse("fd64::2/64")},
                  .routes = {Prefix::MustParse("0.0.0.0/0"), Prefix::MustParse("::/0")}};
  const std::vector<Prefix> brought = {
      Prefix::MustParse("10.64.0.2/32"), Prefix::MustParse("10.64.0.0/24"),
      Prefix::MustParse("fd64::2/128"), Prefix::MustParse("fd64::/64")};

  ASSERT_OK(tunnel->Configure(network));
  EXPECT_EQ(system_routes(), brought);
  ASSERT_OK(tunnel->Configure(network));
  EXPECT_EQ(system_routes(), brought);
  EXPECT_OK(tunnel->Check());

  // A route that the system already made for an address is asked for without a clash, and the
  // routes no longer asked for go.
  network.routes = {Prefix::MustParse("10.64.0.0/24")};
  ASSERT_OK(tunnel->Configure(network));
  EXPECT_EQ(system_routes(), brought);
  EXPECT_FALSE(ip_.FindRoute(Default(kAdapter, "0.0.0.0")));
  EXPECT_FALSE(ip_.FindRoute(Default(kAdapter, "::")));
}

TEST_F(PlatformTest, ClosingAnOldTunnelLeavesTheCurrentOne) {
  auto first = OpenAdapter();
  auto second = Must(platform_->OpenTunnel(0));
  EXPECT_EQ(driver_.adapter()->name, "Brindlex");
  // The first tunnel, luid 90, is no longer the current one by now, so closing it must not reset
  // the current luid, 91.
  first->Close();
  EXPECT_EQ(platform_->CurrentTunnel(), kAdapter + 1);
  second->Close();
  EXPECT_EQ(platform_->CurrentTunnel(), 0);
}

TEST_F(PlatformTest, RefusesToOpenWithoutTheDriver) {
  driver_present_ = Error("platform: wintun.dll is missing next to the service (here)");
  EXPECT_EQ(ErrorText(platform_->OpenTunnel(0)),
            "platform: wintun.dll is missing next to the service (here)");
  EXPECT_FALSE(driver_.adapter());

  // Nor is the engine that would make the adapter started.
  bool created = false;
  // The driver check comes before the callback, which therefore never runs.
  EXPECT_EQ(ErrorText(platform_->OpenTunnelWith(1500,
                                                [&](std::string_view) -> Result<> {
                                                  created = true;
                                                  return {};
                                                })),
            "platform: wintun.dll is missing next to the service (here)");
  EXPECT_FALSE(created);
  EXPECT_EQ(platform_->CurrentTunnel(), 0);
}

// The health check, from a healthy tunnel, with one thing broken in each case.
struct HealthCase {
  std::string name;
  // Runs after Configure and before Check.
  std::function<void(os::FakeIpHelper&)> break_it;
  std::string error;  // empty for none
  bool ipv6 = true;
};
// The repeated name server is deliberate: a list with duplicates still has to pass the check.
const Network kHealthy{
    .addresses = {Prefix::MustParse("10.64.0.2/32"), Prefix::MustParse("fd64::2/128")},
    .routes = {Prefix::MustParse("0.0.0.0/0"), Prefix::MustParse("::/0")},
    .dns = {IpAddr::MustParse("10.64.0.1"), IpAddr::MustParse("10.64.0.1"),
            IpAddr::MustParse("fd64::1")},
};
// A fault in IPv4 or in the adapter itself is an error, while a fault in IPv6 alone leaves the
// check successful with ipv6 false.
const HealthCase kHealthCases[] = {
    {"healthy", [](auto&) {}, ""},
    {"adapter down", [](auto& ip) { ip.SetUp(kAdapter, false); }, "platform: the adapter is down"},
    {"route gone", [](auto& ip) { ip.DeleteRoute(Default(kAdapter, "0.0.0.0")).IgnoreError(); },
     "platform: the route 0.0.0.0/0 is gone: element not found"},
    {"IPv6 route gone", [](auto& ip) { ip.DeleteRoute(Default(kAdapter, "::")).IgnoreError(); }, "",
     false},
    {"address gone",
     [](auto& ip) { ip.DeleteAddress(kAdapter, Prefix::MustParse("10.64.0.2/32")).IgnoreError(); },
     "platform: the address 10.64.0.2/32 is gone from the adapter"},
    {"tentative address",
     [](auto& ip) {
       // An address whose duplicate check is still running counts as present; otherwise a check
       // soon after Configure would fail.
       ip.SetAddressState(kAdapter, IpAddr::MustParse("10.64.0.2"), os::DadState::kTentative);
     },
     ""},
    {"duplicate IPv6 address",
     [](auto& ip) {
       ip.SetAddressState(kAdapter, IpAddr::MustParse("fd64::2"), os::DadState::kDuplicate);
     },
     "", false},
    {"probe leaves outside",
     [](auto& ip) {
       ip.AddRoute({.luid = kWifi, .destination = Prefix::MustParse("1.1.1.0/24")}).IgnoreError();
     },
     "platform: IPv4: 1.1.1.1 does not leave by the adapter (by 10, <nil>)"},
    {"name server gone",
     [](auto& ip) {
       const IpAddr servers[] = {IpAddr::MustParse("fd64::1")};
       ip.SetNameServers(kAdapter, Family::kIPv4, {}).IgnoreError();
       ip.SetNameServers(kAdapter, Family::kIPv6, servers).IgnoreError();
     },
     "platform: the adapter's name servers are [fd64::1], not [10.64.0.1 10.64.0.1 fd64::1]"},
    {"placeholders beside the servers",
     [](auto& ip) {
       // The two fec0:0:0:ffff:: entries are ignored in the comparison, so the adapter still
       // matches what was asked for.
       const IpAddr servers[] = {IpAddr::MustParse("fd64::1"),
                                 IpAddr::MustParse("fec0:0:0:ffff::1"),
                                 IpAddr::MustParse("fec0:0:0:ffff::2")};
       ip.SetNameServers(kAdapter, Family::kIPv6, servers).IgnoreError();
     },
     ""},
    {"adapter gone", [](auto& ip) { ip.FailNext("GetInterface"); },
     "platform: the adapter is gone: GetInterface: injected failure"},
};

class HealthTest : public PlatformTest, public testing::WithParamInterface<size_t> {};

// The parameter is an index into kHealthCases, and c.name in the messages tells which case failed.
TEST_P(HealthTest, ChecksTheAdaptersHealth) {
  const HealthCase& c = kHealthCases[GetParam()];
  auto tunnel = OpenAdapter();
  ASSERT_OK(ip_.AddAddress(kWifi, Prefix::MustParse("fd00:1::78/64")));
  ASSERT_OK(tunnel->Configure(kHealthy));
  c.break_it(ip_);
  const Result<Health> health = tunnel->Check();
  EXPECT_EQ(ErrorText(health), c.error) << c.name;
  // After an error both sides are false, so the flag is compared only when there is a Health to
  // read.
  EXPECT_EQ(health.has_value() && health->ipv6, health.has_value() && c.ipv6) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HealthTest, testing::Range(size_t{0}, std::size(kHealthCases)));

TEST_F(PlatformTest, SetsNoTunnelFiltersForAnotherPlatformsTunnel) {
  const firewall::Policy policy{.mode = firewall::Mode::kBlock, .tunnel = true};
  // The policy asks for the tunnel to be let through, but without a tunnel there is no adapter to
  // name in a filter, so none is set.
  ASSERT_OK(platform_->SetFirewall(policy, nullptr));
  for (const auto& [id, stored] : engine_.Objects().filters) {
    EXPECT_NE(stored.filter.name, "Brindlex: tunnel");
  }
  auto tunnel = OpenAdapter();
  // The same policy again, now with a tunnel: the platform has to notice that the adapter changed,
  // not just compare policies.
  ASSERT_OK(platform_->SetFirewall(policy, tunnel.get()));
  int tunnel_filters = 0;
  for (const auto& [id, stored] : engine_.Objects().filters) {
    tunnel_filters += stored.filter.name == "Brindlex: tunnel";
  }
  EXPECT_EQ(tunnel_filters, 4);
  EXPECT_TRUE(Must(platform_->FirewallStatus()).blocked);
}

}  // namespace
}  // namespace brindlex::platform
