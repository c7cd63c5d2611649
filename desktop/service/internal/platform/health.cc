/*
 * Judges whether the tunnel's adapter still carries traffic as configured. Check copies the wanted
 * network under the lock, then compares it with what the system reports: the adapter, its routes,
 * its addresses, the way out for some probe addresses, and the name servers. A fault in IPv4 is an
 * error, while a lost IPv6 route or address at most clears the ipv6 flag of the result.
 */
#include <algorithm>

#include <fmt/ranges.h>

#include "desktop/service/internal/platform/adapter.h"

namespace brindlex::platform {
namespace {

using os::Family;

// One probe lies in each half of the IPv4 space, so a foreign /1 route over either half is noticed
// even while the adapter's own routes are intact.
const IpAddr kProbes4[] = {IpAddr::MustParse("192.0.2.1"), IpAddr::MustParse("1.1.1.1")};
const IpAddr kProbes6[] = {IpAddr::MustParse("2001:db8::1"), IpAddr::MustParse("3fff::1")};
// Windows lists these for an adapter that has no IPv6 name servers of its own.
const Prefix kPlaceholderServers = Prefix::MustParse("fec0:0:0:ffff::/126");

std::vector<IpAddr> Normal(std::span<const IpAddr> servers) {
  std::vector<IpAddr> normal;
  for (const IpAddr& server : servers) {
    // Mapped addresses and zones are reduced first, so that the placeholder test, the search for
    // duplicates and the comparison all see one spelling.
    const IpAddr plain = server.Unmap().WithZone("");
    if (kPlaceholderServers.Contains(plain)) continue;
    if (std::ranges::find(normal, plain) == normal.end()) normal.push_back(plain);
  }
  std::ranges::sort(normal);
  return normal;
}

std::string Listed(std::span<const IpAddr> servers) {
  return fmt::format("[{}]", fmt::join(servers, " "));
}

}  // namespace

bool SameServers(std::span<const IpAddr> a, std::span<const IpAddr> b) {
  return Normal(a) == Normal(b);
}

// Stops at the first address that has no route or leaves by another interface; an empty list
// passes.
Result<> LeavesBy(os::Luid luid, std::span<const IpAddr> addresses,
                  const std::function<Result<os::Luid>(const IpAddr&)>& route) {
  for (const IpAddr& address : addresses) {
    const Result<os::Luid> by = route(address);
    if (by && *by == luid) continue;
    return Errorf("{} does not leave by the adapter (by {}, {})", address, by.value_or(0),
                  by ? "<nil>" : by.error().text());
  }
  return {};
}

Result<Health> PlatformTunnel::Check() {
  Network network;
  bool ipv6 = false;
  {
    const std::scoped_lock lock(mu_);
    network = network_;
    ipv6 = ipv6_;
  }
  os::IpHelper& ip = platform_.ip_;

  ASSIGN_OR_RETURN(const os::Interface adapter,
                   ip.GetInterface(luid_).Wrap("platform: the adapter is gone"));
  if (!adapter.up) return Error("platform: the adapter is down");

  bool healthy6 = false;
  for (const Prefix& route : network.routes) {
    const Family family = os::FamilyOf(route.addr());
    const Result<> found = ip.FindRoute(
        {.luid = luid_, .destination = route.Masked(), .next_hop = os::Unspecified(family)});
    if (family == Family::kIPv4 && !found) {
      return found.error().Wrap(fmt::format("platform: the route {} is gone", route));
    }
    // Only a default IPv6 route can make IPv6 healthy, and only if ipv6_ is set. The address loop
    // and the probes below can then only clear the flag.
    if (family == Family::kIPv6 && found && route.bits() == 0) healthy6 = ipv6;
  }

  bool has4 = false;
  for (const Prefix& address : network.addresses) {
    const Family family = os::FamilyOf(address.addr());
    has4 |= family == Family::kIPv4;
    const Result<os::UnicastAddress> found = ip.GetAddress(luid_, address.addr());
    const bool present =
        found && found->state != os::DadState::kInvalid && found->state != os::DadState::kDuplicate;
    if (present) continue;
    if (family == Family::kIPv4) {
      return Errorf("platform: the address {} is gone from the adapter", address);
    }
    healthy6 = false;
  }

  const auto best = [&ip](const IpAddr& address) { return ip.BestRoute(address); };
  if (has4) RETURN_IF_ERROR(LeavesBy(luid_, kProbes4, best).Wrap("platform: IPv4"));
  if (healthy6 && !LeavesBy(luid_, kProbes6, best)) healthy6 = false;
  if (network.dns.empty()) return Health{.ipv6 = healthy6};

  ASSIGN_OR_RETURN(const std::vector<IpAddr> read,
                   ip.NameServers(luid_).Wrap("platform: read the adapter's name servers"));
  std::vector<IpAddr> expected;
  for (const IpAddr& server : network.dns) {
    // Goes by the configured ipv6, not by healthy6, so IPv6 servers stay expected while IPv6 is
    // unhealthy.
    if (os::FamilyOf(server) == Family::kIPv4 || ipv6) expected.push_back(server);
  }
  if (!SameServers(expected, read)) {
    return Errorf("platform: the adapter's name servers are {}, not {}", Listed(read),
                  Listed(expected));
  }
  return Health{.ipv6 = healthy6};
}

}  // namespace brindlex::platform
