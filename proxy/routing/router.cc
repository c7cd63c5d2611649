#include "proxy/routing/router.h"

#include <algorithm>

namespace brindlex::routing {
namespace {

bool Matches(const proxy::Rule& rule, const Flow& flow) {
  if (rule.inbound_tag && *rule.inbound_tag != flow.inbound_tag) return false;
  if (rule.network && (*rule.network == "udp") != flow.udp) return false;
  if (rule.port && *rule.port != flow.port) return false;
  if (!rule.ips.empty()) {
    if (!flow.destination.IsValid()) return false;
    const IpAddr addr = flow.destination.Unmap();
    return std::ranges::any_of(rule.ips,
                               [&](const Prefix& prefix) { return prefix.Contains(addr); });
  }
  return true;
}

}  // namespace

std::string Route(std::span<const proxy::Rule> rules, const std::string& default_tag,
                  const Flow& flow) {
  for (const proxy::Rule& rule : rules) {
    if (Matches(rule, flow)) return rule.outbound_tag;
  }
  return default_tag;
}

}  // namespace brindlex::routing
