#pragma once

#include <cstdint>
#include <vector>

#include "base/ip.h"

namespace brindlex::firewall {

enum class Mode {
  kOff = 0,

  // Keeps name lookups, and IPv6 when the tunnel has none, from leaving outside the tunnel.
  kLeakGuard = 1,

  // Lets out only what the rule table permits.
  kBlock = 2,
};

// IP protocol numbers.
enum class Proto : uint8_t { kAny = 0, kTCP = 6, kUDP = 17, kICMPv6 = 58 };

// Something that the service itself must reach outside the tunnel.
struct Endpoint {
  Proto proto = Proto::kAny;
  AddrPort addr;

  bool operator==(const Endpoint&) const = default;
};

// What the kill switch asks for. The same endpoints in another order make a different policy.
struct Policy {
  Mode mode = Mode::kOff;

  // The rules outlive the service and, when they block, also hold while the machine boots.
  bool persistent = false;

  // There is a tunnel adapter, and all of its traffic is allowed.
  bool tunnel = false;

  std::vector<Endpoint> service;

  // The local networks may be reached, with their name protocols too.
  bool allow_lan = false;

  // The tunnel carries no IPv6.
  bool no_ipv6 = false;

  bool operator==(const Policy&) const = default;
};

}  // namespace brindlex::firewall
