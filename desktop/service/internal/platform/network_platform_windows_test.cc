// The platform over the real IP Helper binding, whose procedures decode every row into a machine in
// memory: what Wine lacks is stood in for, and what the binding hands the system is checked.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "base/http/socket.h"
#include "base/testing/results.h"
#include "brindlewg/tun/testing/fake_driver.h"
#include "desktop/service/internal/platform/adapter.h"
#include "desktop/service/internal/platform/network_platform.h"
#include "os/filtering/testing/fake_engine.h"
#include "os/network/testing/decoding_ip_helper.h"

namespace brindlex::platform {
namespace {

using os::Family;

constexpr os::Luid kWifi = 0x0006000000000010;  // luids carry a type in their high bits
constexpr os::Luid kAdapter = 0x0035000000000090;

TEST(WindowsPlatformTest, SetsUpAndChecksTheAdapterThroughIpHelper) {
  os::FakeIpHelper model;
  model.AddInterface({.luid = kWifi, .index = 3, .name = "Wi-Fi", .up = true}, 25);
  ASSERT_OK(model.AddAddress(kWifi, Prefix::MustParse("192.168.1.77/24")));
  ASSERT_OK(model.AddRoute({.luid = kWifi,
                            .destination = Prefix::MustParse("0.0.0.0/0"),
                            .next_hop = IpAddr::MustParse("192.168.1.1")}));
  const std::unique_ptr<os::IpHelper> ip = os::NewDecodingIpHelper(model);
  os::FakeFilterEngine engine;
  tun::FakeDriver driver;
  {
    auto platform = Must(
        NetworkPlatform::Open(Logger::Discard(), *ip, engine, driver, [] { return Result<>(); }));
    EXPECT_EQ(platform->NetworkID(), fmt::format("{}|192.168.1.1|192.168.1.0/24", kWifi));
    platform->Changes().Clear();

    auto tunnel = Must(platform->OpenTunnelWith(1500, [&](std::string_view name) -> Result<> {
      model.AddInterface({.luid = kAdapter, .index = 9, .name = std::string(name), .up = true});
      return {};
    }));
    const Network network{
        .addresses = {Prefix::MustParse("10.64.0.2/32"), Prefix::MustParse("fd64::2/128")},
        .routes = {Prefix::MustParse("0.0.0.0/0"), Prefix::MustParse("10.1.2.3/8"),
                   Prefix::MustParse("::/0")},
        .dns = {IpAddr::MustParse("10.64.0.1"), IpAddr::MustParse("fd64::1")},
        .mtu = 1380,
    };
    ASSERT_OK(tunnel->Configure(network));
    EXPECT_EQ(Must(model.GetIpInterface(kAdapter, Family::kIPv4)).mtu, 1380);
    EXPECT_FALSE(Must(model.GetIpInterface(kAdapter, Family::kIPv6)).router_discovery);
    EXPECT_OK(model.FindRoute({.luid = kAdapter,
                               .destination = Prefix::MustParse("10.0.0.0/8"),
                               .next_hop = IpAddr::Unspecified4()}));
    EXPECT_EQ(Must(model.NameServers(kAdapter)),
              (std::vector{IpAddr::MustParse("10.64.0.1"), IpAddr::MustParse("fd64::1")}));

    const Result<Health> health = tunnel->Check();
    ASSERT_OK(health);
    EXPECT_TRUE(health->ipv6);

    // The host routes that the system made for the addresses are read as the system's, and
    // outlast a second configuration.
    const os::Route host_route = {.luid = kAdapter,
                                  .destination = Prefix::MustParse("10.64.0.2/32"),
                                  .next_hop = IpAddr::Unspecified4()};
    EXPECT_OK(model.FindRoute(host_route));
    ASSERT_OK(tunnel->Configure(network));
    EXPECT_OK(model.FindRoute(host_route));
    EXPECT_OK(model.FindRoute({.luid = kAdapter,
                               .destination = Prefix::MustParse("fd64::2/128"),
                               .next_hop = IpAddr::Unspecified6()}));
    EXPECT_OK(tunnel->Check());
    EXPECT_EQ(platform->NetworkID(), fmt::format("{}|192.168.1.1|192.168.1.0/24", kWifi));

    // A new default route elsewhere reaches the platform through the binding's notices.
    model.AddInterface({.luid = 0x0006000000000020, .index = 4, .name = "Ethernet", .up = true});
    ASSERT_OK(model.AddRoute({.luid = 0x0006000000000020,
                              .destination = Prefix::MustParse("0.0.0.0/0"),
                              .next_hop = IpAddr::MustParse("10.0.0.1")}));
    EXPECT_TRUE(platform->Changes().Clear());

    // IPv4 takes the index of the now cheapest interface in network order.
    Result<http::Socket> socket = http::Socket::Open(false);
    ASSERT_OK(socket);
    ASSERT_OK(platform->BindOutside("tcp4", "198.51.100.10:443", socket->native()));
    DWORD index = 0;
    int length = sizeof(index);
    if (getsockopt(static_cast<SOCKET>(socket->native()), IPPROTO_IP, 31,
                   reinterpret_cast<char*>(&index), &length) == 0) {
      EXPECT_EQ(index, htonl(4));
    }

    tunnel->Close();
    EXPECT_TRUE(Must(model.NameServers(kAdapter)).empty());
    EXPECT_EQ(platform->CurrentTunnel(), 0);
  }
  EXPECT_EQ(os::UnfreedMibTables(), 0);
}

}  // namespace
}  // namespace brindlex::platform
