#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/ip.h"
#include "proxy/document/document.h"

namespace brindlex::routing {

// A proxied flow as the routing rules see it.
struct Flow {
  std::string inbound_tag;
  bool udp = false;
  IpAddr destination;  // none for a flow to a name
  uint16_t port = 0;
};

// The tag of the outbound for `flow`: that of the first rule that matches it, else
// `default_tag`. A rule matches when each condition it has holds.
std::string Route(std::span<const proxy::Rule> rules, const std::string& default_tag,
                  const Flow& flow);

}  // namespace brindlex::routing
