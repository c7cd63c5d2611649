// The engine's document: what it reads from a whole one, and what makes it refuse one.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/testing/results.h"
#include "proxy/document/document.h"

namespace brindlex::proxy {
namespace {

using nlohmann::json;

json Fixture() {
  std::ifstream file("testdata/document.json");
  return json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
}

TEST(DocumentTest, ReadsEverythingTheDocumentAsks) {
  const Document document = Must(LoadDocument(Fixture().dump()));
  EXPECT_EQ(document.dns_servers,
            (std::vector<IpAddr>{IpAddr::MustParse("1.1.1.1"), IpAddr::MustParse("1.0.0.1")}));
  EXPECT_TRUE(document.ipv4_only && document.count_uplink && document.count_downlink);
  EXPECT_EQ(document.vless.address, "198.51.100.4");
  EXPECT_EQ(document.vless.port, 443);
  EXPECT_EQ(HexEncode(document.vless.id), "278487397e6241389fd3098a63964b6b");
  EXPECT_EQ(document.vless.flow, "xtls-rprx-vision");
  EXPECT_EQ(document.vless.server_name, "www.example.com");
  EXPECT_EQ(HexEncode(document.vless.short_id), "a1b2000000000000");
  EXPECT_EQ(document.vless.spider_x, "/");
  EXPECT_EQ(document.dns.hijacked_types, (std::vector<uint16_t>{1, 28}));
  EXPECT_EQ(document.dns.refuse_code, 5);
  ASSERT_EQ(document.rules.size(), 3u);
  EXPECT_EQ(document.rules[0].inbound_tag, "tun");
  EXPECT_EQ(document.rules[0].port, 53);
  EXPECT_EQ(document.rules[0].outbound_tag, "dns-out");
  EXPECT_EQ(document.rules[1].ips, std::vector<Prefix>{Prefix::MustParse("::/0")});
  EXPECT_EQ(document.rules[2].network, "udp");
  ASSERT_TRUE(document.inbound);
  EXPECT_EQ(document.inbound->name, "Brindlex");
  EXPECT_EQ(document.inbound->mtu, 1500);

  json without = Fixture();
  without.erase("inbounds");
  EXPECT_FALSE(Must(LoadDocument(without.dump())).inbound);
}

TEST(DocumentTest, RefusesWhatTheEngineDoesNotDo) {
  const std::string user = "/outbounds/0/settings/vnext/0/users/0";
  const std::string reality = "/outbounds/0/streamSettings/realitySettings";
  const struct {
    std::string pointer;
    json value;  // null removes the member
    std::string error;
  } cases[] = {
      {reality + "/fingerprint", "firefox",
       R"(proxy: outbounds[0].streamSettings.realitySettings.fingerprint "firefox" is not supported)"},
      {user + "/encryption", "mlkem768x25519plus",
       R"(proxy: outbounds[0].settings.vnext[0].users[0].encryption "mlkem768x25519plus" is not supported)"},
      {user + "/flow", "xtls-rprx-other",
       R"(proxy: outbounds[0].settings.vnext[0].users[0].flow "xtls-rprx-other" is not supported)"},
      {"/outbounds/0/streamSettings/security", "tls",
       R"(proxy: outbounds[0].streamSettings.security "tls" is not supported)"},
      {"/outbounds/0/streamSettings/network", "ws",
       R"(proxy: outbounds[0].streamSettings.network "ws" is not supported)"},
      {"/outbounds/0/mux", json::object(), "proxy: outbounds[0].mux is not supported"},
      {"/routing/rules/1/outboundTag", "direct", R"(proxy: no outbound has the tag "direct")"},
      {reality + "/publicKey", "short",
       "proxy: outbounds[0].streamSettings.realitySettings.publicKey is not an X25519 key"},
      {user + "/id", "not-a-uuid",
       "proxy: outbounds[0].settings.vnext[0].users[0].id is not a UUID"},
      {"/outbounds/0/settings/vnext/0/port", 0,
       "proxy: outbounds[0].settings.vnext[0].port 0 is no port"},
      {reality + "/serverName", nullptr,
       "proxy: outbounds[0].streamSettings.realitySettings.serverName is missing"},
      {"/log/loglevel", "debug", R"(proxy: log.loglevel "debug" is not supported)"},
      {"/inbounds/0/settings/mtu", 100, "proxy: inbounds[0].settings.mtu is out of range"},
      {"/dns/servers", json::array(), "proxy: dns.servers is empty"},
  };
  for (const auto& c : cases) {
    json document = Fixture();
    const json::json_pointer pointer(c.pointer);
    if (c.value.is_null()) {
      document[pointer.parent_pointer()].erase(pointer.back());
    } else {
      document[pointer] = c.value;
    }
    EXPECT_EQ(ErrorText(LoadDocument(document.dump())), c.error) << c.pointer;
  }
  EXPECT_EQ(ErrorText(LoadDocument("{")), "proxy: the document is not JSON");
}

}  // namespace
}  // namespace brindlex::proxy
