#include "desktop/service/internal/vless/config.h"

#include <nlohmann/json.hpp>

namespace brindlex::vless {
namespace {

using nlohmann::json;

std::string Or(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

Result<std::string> Config(std::string_view node_address, const std::optional<Inbound>& inbound,
                           const session::VLESSOutbound& outbound) {
  const std::string address = node_address.empty() ? outbound.address : std::string(node_address);
  if (address.empty() || outbound.id.empty() || outbound.public_key.empty() ||
      outbound.server_name.empty() || outbound.port < 1 || outbound.port > 65535) {
    return Error("vless: the node's answer is incomplete");
  }
  if (outbound.security != "reality") return Error("vless: the node's security is not reality");

  json servers = json::array();
  for (const IpAddr& server : kDNSServers) servers.push_back(server.String());
  json document = {
      {"log", {{"loglevel", "none"}, {"access", "none"}}},
      {"stats", json::object()},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
      {"dns", {{"servers", servers}, {"queryStrategy", "UseIPv4"}}},
      {"outbounds",
       json::array({
           {{"tag", "proxy"},
            {"protocol", "vless"},
            {"settings",
             {{"vnext", json::array({{{"address", address},
                                      {"port", outbound.port},
                                      {"users", json::array({{
                                                    {"id", outbound.id},
                                                    {"encryption", Or(outbound.encryption, "none")},
                                                    {"flow", Or(outbound.flow, "xtls-rprx-vision")},
                                                }})}}})}}},
            {"streamSettings",
             {{"network", "raw"},
              {"security", "reality"},
              {"realitySettings",
               {{"serverName", outbound.server_name},
                {"fingerprint", Or(outbound.fingerprint, "chrome")},
                {"publicKey", outbound.public_key},
                {"shortId", outbound.short_id},
                {"spiderX", Or(outbound.spider_x, "/")}}}}}},
           {{"tag", "dns-out"},
            {"protocol", "dns"},
            {"settings",
             {{"rules", json::array({{{"action", "hijack"}, {"qType", "1,28"}},
                                     {{"action", "return"}, {"rCode", 5}}})}}}},
           {{"tag", "block"}, {"protocol", "blackhole"}},
       })},
      {"routing",
       {{"domainStrategy", "AsIs"},
        {"rules",
         json::array({
             {{"type", "field"},
              {"inboundTag", json::array({"tun"})},
              {"network", "udp"},
              {"port", "53"},
              {"outboundTag", "dns-out"}},
             {{"type", "field"}, {"ip", json::array({"::/0"})}, {"outboundTag", "block"}},
             {{"type", "field"}, {"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}},
         })}}},
  };
  if (inbound) {
    document["inbounds"] = json::array(
        {{{"tag", "tun"},
          {"protocol", "tun"},
          {"settings",
           {{"name", inbound->name}, {"mtu", inbound->mtu < 1 ? 1500 : inbound->mtu}}}}});
  }
  return document.dump();
}

}  // namespace brindlex::vless
