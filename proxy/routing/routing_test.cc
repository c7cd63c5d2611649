// The flows of packets from the adapter, and where the document's rules send them.

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/testing/results.h"
#include "proxy/routing/packet.h"
#include "proxy/routing/router.h"

namespace brindlex::routing {
namespace {

ByteVector Hex(std::string_view text) { return Must(HexDecode(text)); }

// An IPv4 header from 172.19.0.2 to 192.0.2.9 of the given protocol, fragment field and length.
std::string V4(std::string_view protocol, std::string_view fragment, std::string_view length) {
  return "45000" + std::string(length) + "0000" + std::string(fragment) + "40" +
         std::string(protocol) + "0000" + "ac130002" + "c0000209";
}

const std::string kV6Addresses =
    "fd666c6573730000000000000000"
    "0002"
    "20010db8000000000000000000000009";

TEST(PacketTest, FindsTheFlowOfEachKindOfPacket) {
  const IpAddr client4 = IpAddr::MustParse("172.19.0.2");
  const IpAddr server4 = IpAddr::MustParse("192.0.2.9");
  const IpAddr client6 = IpAddr::MustParse("fd66:6c65:7373::2");
  const IpAddr server6 = IpAddr::MustParse("2001:db8::9");
  const struct {
    std::string name, hex;
    PacketFlow want;
  } cases[] = {
      {"TCP over IPv4", V4("06", "0000", "018") + "c35001bb", {6, client4, server4, 50000, 443}},
      {"UDP over IPv4",
       V4("11", "4000", "01c") + "d43100350008"
                                 "0000",
       {17, client4, server4, 54321, 53}},
      {"a later fragment",
       V4("11", "0010", "018") + "00000000",
       {17, client4, server4, 0, 0, false}},
      {"ICMP", V4("01", "0000", "01c") + "0800000000000000", {1, client4, server4}},
      {"UDP over IPv6 behind hop-by-hop options",
       "60000000"
       "0010"
       "00"
       "40" +
           kV6Addresses + "1100000000000000" +
           "d43100350008"
           "0000",
       {17, client6, server6, 54321, 53}},
      {"a first IPv6 fragment",
       "60000000"
       "000c"
       "2c"
       "40" +
           kV6Addresses + "0600000100000001" + "c35001bb",
       {6, client6, server6, 50000, 443}},
  };
  for (const auto& c : cases) {
    const auto flow = ParsePacket(Hex(c.hex));
    ASSERT_OK(flow) << c.name;
    EXPECT_EQ(*flow, c.want) << c.name;
  }
}

TEST(PacketTest, RefusesHeadersThatDoNotFit) {
  const struct {
    std::string name, hex, error;
  } cases[] = {
      {"empty", "", "routing: a malformed packet"},
      {"version 5", "50", "routing: a packet of IP version 5"},
      {"short IPv4", V4("06", "0000", "018").substr(0, 30), "routing: a malformed packet"},
      {"length past the end", V4("06", "0000", "020") + "c35001bb", "routing: a malformed packet"},
      {"header length 4", "41" + V4("06", "0000", "018").substr(2) + "c35001bb",
       "routing: a malformed packet"},
      {"ports cut off", V4("06", "0000", "016") + "c350", "routing: a malformed packet"},
      {"IPv6 options past the end",
       "60000000"
       "0004"
       "00"
       "40" +
           kV6Addresses + "11010000",
       "routing: a malformed packet"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ParsePacket(Hex(c.hex))), c.error) << c.name;
}

TEST(RouterTest, SendsEachFlowWhereTheDocumentSays) {
  const std::vector<proxy::Rule> rules = {
      {.inbound_tag = "tun", .network = "udp", .port = 53, .outbound_tag = "dns-out"},
      {.ips = {Prefix::MustParse("::/0")}, .outbound_tag = "block"},
      {.network = "udp", .port = 443, .outbound_tag = "block"},
  };
  const struct {
    Flow flow;
    std::string want;
  } cases[] = {
      {{"tun", true, IpAddr::MustParse("1.1.1.1"), 53}, "dns-out"},
      {{"tun", false, IpAddr::MustParse("1.1.1.1"), 53}, "proxy"},
      {{"other", true, IpAddr::MustParse("1.1.1.1"), 53}, "proxy"},
      {{"tun", false, IpAddr::MustParse("2001:db8::1"), 443}, "block"},
      {{"tun", true, IpAddr::MustParse("2001:db8::1"), 53}, "dns-out"},
      {{"tun", false, IpAddr::MustParse("::ffff:192.0.2.1"), 443}, "proxy"},
      {{"tun", true, IpAddr::MustParse("192.0.2.1"), 443}, "block"},
      {{"tun", false, IpAddr::MustParse("192.0.2.1"), 443}, "proxy"},
      {{"tun", false, IpAddr(), 443}, "proxy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Route(rules, "proxy", c.flow), c.want)
        << c.flow.destination << " " << c.flow.port << (c.flow.udp ? " udp" : " tcp");
  }
}

}  // namespace
}  // namespace brindlex::routing
