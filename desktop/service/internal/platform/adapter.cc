/*
 * Makes or finds the tunnel adapter, puts a network on it and takes that off again. Both ways to
 * open end in Adopt, which notes the adapter's LUID in the platform and hands out a
 * PlatformTunnel. Configure works through IPv4 and then IPv6, comparing with what the adapter
 * already has, so that a repeated call changes only what differs. Close clears routes and name
 * servers and reports back through TunnelClosed. The tunnel's lock is released before the
 * platform's is taken.
 */
#include "desktop/service/internal/platform/adapter.h"

#include <algorithm>

#include "brindlewg/tun/native_tun.h"

namespace brindlex::platform {
namespace {

using os::Family;

constexpr std::string_view kTunnelType = "Brindlex";
// {6E1F7C5A-2B0D-4F3E-9A41-42524E444C58}, as it lies in memory.
constexpr tun::Guid kAdapterGuid = {0x5A, 0x7C, 0x1F, 0x6E, 0x0D, 0x2B, 0x3E, 0x4F,
                                    0x9A, 0x41, 0x42, 0x52, 0x4E, 0x44, 0x4C, 0x58};

// The adapter's routes but those that the system made for its addresses: those come and go with
// the addresses, and nothing would make them again.
std::vector<os::Route> RoutesOn(os::IpHelper& ip, os::Luid luid, Family family) {
  std::vector<os::Route> on;
  // A routing table that cannot be read counts as empty, so the callers then delete nothing.
  if (const auto routes = ip.Routes(family)) {
    for (const os::Route& route : *routes) {
      if (route.luid == luid && !route.system) on.push_back(route);
    }
  }
  return on;
}

}  // namespace

Result<std::unique_ptr<Tunnel>> NetworkPlatform::OpenTunnel(int mtu) {
  RETURN_IF_ERROR(driver_present_());
  ASSIGN_OR_RETURN(std::shared_ptr<tun::NativeTun> device,
                   tun::CreateTUNWithRequestedGUID(driver_, std::string(kAdapterName), kTunnelType,
                                                   kAdapterGuid, mtu)
                       .Wrap("platform: create the adapter"));
  return Adopt(device->LUID(), device);
}

// Here the callback makes the adapter, which is then found by its name. The tunnel has no device
// of its own, so its Device() is null, and the MTU is left to Configure.
Result<std::unique_ptr<Tunnel>> NetworkPlatform::OpenTunnelWith(int /*mtu*/,
                                                                const CreateAdapter& create) {
  RETURN_IF_ERROR(driver_present_());
  RETURN_IF_ERROR(create(kAdapterName));
  ASSIGN_OR_RETURN(const std::vector<os::Interface> interfaces,
                   ip_.Interfaces().Wrap("platform: the engine made no adapter"));
  const auto found = std::ranges::find(interfaces, kAdapterName, &os::Interface::name);
  if (found == interfaces.end()) {
    return Error("platform: the engine made no adapter: element not found");
  }
  // A tunnel_ of 0 means that there is no tunnel, so an adapter with that LUID could not be told
  // from none.
  if (found->luid == 0) return Error("platform: the engine's adapter: it has no LUID");
  return Adopt(found->luid, nullptr);
}

Result<std::unique_ptr<Tunnel>> NetworkPlatform::Adopt(os::Luid luid,
                                                       std::shared_ptr<tun::Device> device) {
  {
    const std::scoped_lock lock(mu_);
    tunnel_ = luid;
  }
  return std::make_unique<PlatformTunnel>(*this, luid, std::move(device));
}

void NetworkPlatform::TunnelClosed(os::Luid luid) {
  const std::scoped_lock lock(mu_);
  // A tunnel closed late must not wipe out its successor: if 7 has been adopted since, closing 5
  // leaves 7 in place.
  if (tunnel_ != luid) return;
  tunnel_ = 0;
  last_seen_ = Fingerprint();
}

// IPv6 is tried only when IPv4 went through. Nothing is rolled back after a failure; a later call
// compares again and goes on from what is there.
Result<> PlatformTunnel::Configure(const Network& network) {
  bool ipv6 = false;
  Result<> configured = ConfigureFamily(network, Family::kIPv4, ipv6);
  if (configured) configured = ConfigureFamily(network, Family::kIPv6, ipv6);
  // The health check measures against what was asked for, not against what was reached.
  const std::scoped_lock lock(mu_);
  network_ = network;
  ipv6_ = ipv6;
  return configured;
}

// Sets `ipv6` once the adapter's IPv6 settings have been read, even if a later step fails, and
// leaves it alone otherwise.
Result<> PlatformTunnel::ConfigureFamily(const Network& network, Family family, bool& ipv6) {
  os::IpHelper& ip = platform_.ip_;
  std::vector<os::Route> routes;
  for (const Prefix& route : network.routes) {
    if (os::FamilyOf(route.addr()) != family) continue;
    routes.push_back({.luid = luid_,
                      .destination = route.Masked(),
                      .next_hop = os::Unspecified(family),
                      .metric = 0});
  }
  std::vector<Prefix> addresses;
  for (const Prefix& address : network.addresses) {
    if (os::FamilyOf(address.addr()) == family) addresses.push_back(address);
  }
  std::vector<IpAddr> servers;
  for (const IpAddr& server : network.dns) {
    if (os::FamilyOf(server) == family) servers.push_back(server);
  }

  Result<os::IpInterface> settings = ip.GetIpInterface(luid_, family);
  if (!settings && family == Family::kIPv4) {
    return settings.error().Wrap("platform: read the adapter");
  }
  // Only IPv4 is required. Without IPv6 the network's IPv6 part is skipped with a warning, and the
  // call still succeeds.
  if (!settings) {
    platform_.log_.Warn("platform: the adapter has no IPv6", "error", Result<>(settings.error()));
    return {};
  }
  if (family == Family::kIPv6) ipv6 = true;

  // Addresses go first, and only those no longer wanted are removed: a system may take an
  // interface's routes away with its last address, and takes an address's own routes with it.
  const auto set_addresses = [&]() -> Result<> {
    if (const auto old = ip.Addresses(family)) {
      for (const os::UnicastAddress& address : *old) {
        if (address.luid == luid_ &&
            std::ranges::find(addresses, address.prefix) == addresses.end()) {
          RETURN_IF_ERROR(ip.DeleteAddress(luid_, address.prefix));
        }
      }
    }
    for (const Prefix& address : addresses) {
      if (!ip.GetAddress(luid_, address.addr())) RETURN_IF_ERROR(ip.AddAddress(luid_, address));
    }
    return {};
  };
  RETURN_IF_ERROR(set_addresses().Wrap("platform: set addresses"));

  // Likewise only the routes no longer wanted go; one that the system already made for an
  // address is not made twice.
  const auto set_routes = [&]() -> Result<> {
    for (const os::Route& old : RoutesOn(ip, luid_, family)) {
      if (std::ranges::find(routes, old) == routes.end()) RETURN_IF_ERROR(ip.DeleteRoute(old));
    }
    for (const os::Route& route : routes) {
      if (!ip.FindRoute(route)) RETURN_IF_ERROR(ip.AddRoute(route));
    }
    return {};
  };
  RETURN_IF_ERROR(set_routes().Wrap("platform: set routes"));

  // The settings read above are changed and written back, so the other fields keep their values.
  // No duplicate address detection means that addresses are usable at once, and a fixed metric of
  // 0 adds nothing to the metrics of the routes.
  settings->router_discovery = false;
  settings->dad_transmits = 0;
  settings->managed_address_configuration = false;
  settings->other_stateful_configuration = false;
  if (network.mtu > 0) settings->mtu = static_cast<uint32_t>(network.mtu);
  settings->automatic_metric = false;
  settings->metric = 0;
  RETURN_IF_ERROR(ip.SetIpInterface(luid_, family, *settings).Wrap("platform: set the adapter"));
  // An empty list is passed on as well, which clears the servers of an earlier network.
  return ip.SetNameServers(luid_, family, servers).Wrap("platform: set DNS");
}

void PlatformTunnel::Close() {
  {
    const std::scoped_lock lock(mu_);
    // Only the first call does the work; the destructor calls Close again after an explicit one.
    if (std::exchange(closed_, true)) return;
  }
  os::IpHelper& ip = platform_.ip_;
  for (const Family family : {Family::kIPv4, Family::kIPv6}) {
    // Errors are ignored so that one stubborn route does not keep the rest from being removed. The
    // addresses are left on the adapter.
    for (const os::Route& route : RoutesOn(ip, luid_, family)) ip.DeleteRoute(route).IgnoreError();
    ip.SetNameServers(luid_, family, {}).IgnoreError();
  }
  platform_.TunnelClosed(luid_);
}

// Ties the tunnel's own sockets to the default interface, so that their packets do not depend on
// routes that lead into the tunnel. An index of 0 means that no interface was found, which the
// second argument passes on. A failure for IPv4 is returned, while one for IPv6 is only logged.
Result<> PlatformTunnel::Pin(conn::BindSocketToInterface* bind) {
  if (bind == nullptr) return {};
  const Chosen v4 = platform_.DefaultInterface(Family::kIPv4, luid_);
  RETURN_IF_ERROR(bind->BindSocketToInterface4(v4.index, v4.index == 0));
  const Chosen v6 = platform_.DefaultInterface(Family::kIPv6, luid_);
  if (const Result<> tied = bind->BindSocketToInterface6(v6.index, v6.index == 0); !tied) {
    platform_.log_.Debug("platform: IPv6 socket not tied", "error", tied);
  }
  return {};
}

}  // namespace brindlex::platform
