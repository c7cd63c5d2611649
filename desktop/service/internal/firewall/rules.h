#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/ip.h"
#include "desktop/service/internal/firewall/policy.h"

// The kill switch as a table of rules. Everything here is pure and knows no filtering engine.
namespace brindlex::firewall {

enum class Interface { kAny, kLoopback, kTunnel };

// One row of the table. A zero or empty field matches anything.
struct Rule {
  std::string name;
  bool permit = false;
  uint8_t weight = 0;  // 0 to 15; of the rules that match, the heaviest decides
  bool out = false;    // connections that the machine opens
  bool in = false;     // connections that it accepts
  bool v4 = false;
  bool v6 = false;
  Proto proto = Proto::kAny;
  std::vector<Prefix> remote;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  std::vector<uint8_t> icmp_types;
  Interface on = Interface::kAny;
  bool service_only = false;  // only the service's own program
  bool boot = false;          // also while the machine boots

  bool operator==(const Rule&) const = default;
};

// The table for `policy`. `attached` holds the networks of the adapters other than the tunnel.
std::vector<Rule> Rules(const Policy& policy, std::span<const Prefix> attached);

struct LocalNetworks {
  std::vector<Prefix> v4;
  std::vector<Prefix> v6;
};

// What LAN access opens: the link-local and discovery ranges, and those attached networks that lie
// wholly inside a private range. A network cannot widen it by handing out a public subnet.
LocalNetworks LAN(std::span<const Prefix> attached);

// The same table with at most one remote prefix and one ICMP type in each rule.
std::vector<Rule> Single(std::span<const Rule> rules);

}  // namespace brindlex::firewall
