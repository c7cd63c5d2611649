// The engine's document as written from a node's answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing/results.h"
#include "desktop/service/internal/vless/config.h"
#include "proxy/document/document.h"

namespace brindlex::vless {
namespace {

session::VLESSOutbound Outbound() {
  return {.address = "203.0.113.9",
          .port = 443,
          .id = "27848739-7e62-4138-9fd3-098a63964b6b",
          .network = "tcp",
          .security = "reality",
          .server_name = "www.example.com",
          .public_key = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
          .short_id = "a1b2"};
}

TEST(ConfigTest, WritesTheWholeDocumentInKeyOrder) {
  const std::string document = Must(Config("198.51.100.4", Inbound{"Brindlex", 1420}, Outbound()));
  EXPECT_EQ(
      document,
      R"({"dns":{"queryStrategy":"UseIPv4","servers":["1.1.1.1","1.0.0.1"]},)"
      R"("inbounds":[{"protocol":"tun","settings":{"mtu":1420,"name":"Brindlex"},"tag":"tun"}],)"
      R"("log":{"access":"none","loglevel":"none"},)"
      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"198.51.100.4","port":443,)"
      R"("users":[{"encryption":"none","flow":"xtls-rprx-vision","id":"27848739-7e62-4138-9fd3-098a63964b6b"}]}]},)"
      R"("streamSettings":{"network":"raw","realitySettings":{"fingerprint":"chrome",)"
      R"("publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","serverName":"www.example.com",)"
      R"("shortId":"a1b2","spiderX":"/"},"security":"reality"},"tag":"proxy"},)"
      R"({"protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28"},{"action":"return","rCode":5}]},"tag":"dns-out"},)"
      R"({"protocol":"blackhole","tag":"block"}],)"
      R"("policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},)"
      R"("routing":{"domainStrategy":"AsIs","rules":[)"
      R"({"inboundTag":["tun"],"network":"udp","outboundTag":"dns-out","port":"53","type":"field"},)"
      R"({"ip":["::/0"],"outboundTag":"block","type":"field"},)"
      R"({"network":"udp","outboundTag":"block","port":"443","type":"field"}]},)"
      R"("stats":{}})");
}

TEST(ConfigTest, KeepsWhatTheNodeNamesAndFillsWhatItLeavesOut) {
  session::VLESSOutbound named = Outbound();
  named.flow = "other-flow";
  named.encryption = "mlkem768x25519plus";
  named.fingerprint = "firefox";
  named.spider_x = "/start?p=1-2";
  const struct {
    std::string_view address;
    std::optional<Inbound> inbound;
    session::VLESSOutbound outbound;
    std::string_view node, flow, encryption, fingerprint, spider;
    std::optional<int> mtu;
  } cases[] = {
      {"", std::nullopt, Outbound(), "203.0.113.9", "xtls-rprx-vision", "none", "chrome", "/", {}},
      {"", Inbound{"Brindlex", 0}, named, "203.0.113.9", "other-flow", "mlkem768x25519plus",
       "firefox", "/start?p=1-2", 1500},
  };
  for (const auto& c : cases) {
    const auto document = nlohmann::json::parse(Must(Config(c.address, c.inbound, c.outbound)));
    const auto& outbound = document["outbounds"][0];
    const auto& server = outbound["settings"]["vnext"][0];
    const auto& reality = outbound["streamSettings"]["realitySettings"];
    EXPECT_EQ(server["address"], c.node);
    EXPECT_EQ(server["users"][0]["flow"], c.flow);
    EXPECT_EQ(server["users"][0]["encryption"], c.encryption);
    EXPECT_EQ(reality["fingerprint"], c.fingerprint);
    EXPECT_EQ(reality["spiderX"], c.spider);
    EXPECT_EQ(document.contains("inbounds"), c.mtu.has_value());
    if (c.mtu) {
      EXPECT_EQ(document["inbounds"][0]["settings"]["mtu"], *c.mtu);
    }
  }
}

// What is written for a node that names nothing unusual, the engine runs; what it cannot honour,
// it refuses by name when it loads the document.
TEST(ConfigTest, TheEngineLoadsWhatIsWrittenAndRefusesWhatItCannotDo) {
  const auto loaded = proxy::LoadDocument(Must(Config("", Inbound{"Brindlex", 0}, Outbound())));
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->vless.flow, "xtls-rprx-vision");
  EXPECT_EQ(loaded->inbound->mtu, 1500);
  const struct {
    void (*change)(session::VLESSOutbound&);
    std::string_view refused;
  } cases[] = {
      {[](auto& o) { o.fingerprint = "firefox"; }, "fingerprint \"firefox\" is not supported"},
      {[](auto& o) { o.encryption = "mlkem768x25519plus"; }, "encryption \"mlkem768x25519plus\""},
      {[](auto& o) { o.flow = "xtls-rprx-direct"; }, "flow \"xtls-rprx-direct\" is not supported"},
  };
  for (const auto& c : cases) {
    session::VLESSOutbound outbound = Outbound();
    c.change(outbound);
    EXPECT_THAT(ErrorText(proxy::LoadDocument(Must(Config("", std::nullopt, outbound)))),
                ::testing::HasSubstr(c.refused));
  }
}

TEST(ConfigTest, RefusesAnIncompleteAnswerOrAnotherSecurity) {
  const struct {
    std::string_view name;
    void (*change)(session::VLESSOutbound&);
    std::string_view error;
  } cases[] = {
      {"port 0", [](auto& o) { o.port = 0; }, "vless: the node's answer is incomplete"},
      {"port 65536", [](auto& o) { o.port = 65536; }, "vless: the node's answer is incomplete"},
      {"no id", [](auto& o) { o.id.clear(); }, "vless: the node's answer is incomplete"},
      {"no key", [](auto& o) { o.public_key.clear(); }, "vless: the node's answer is incomplete"},
      {"no name", [](auto& o) { o.server_name.clear(); }, "vless: the node's answer is incomplete"},
      {"no address", [](auto& o) { o.address.clear(); }, "vless: the node's answer is incomplete"},
      {"tls", [](auto& o) { o.security = "tls"; }, "vless: the node's security is not reality"},
  };
  for (const auto& c : cases) {
    session::VLESSOutbound outbound = Outbound();
    c.change(outbound);
    EXPECT_EQ(ErrorText(Config("", std::nullopt, outbound)), c.error) << c.name;
  }
}

}  // namespace
}  // namespace brindlex::vless
