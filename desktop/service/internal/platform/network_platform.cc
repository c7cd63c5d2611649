/*
 * Connects the service to the machine's network: it reports changes of the network outside the
 * tunnel, describes that network, sets the firewall, and binds sockets so that they bypass the
 * tunnel. The watch callbacks and the lookups share the tunnel's interface, which DefaultInterface
 * is told to skip so that the tunnel is not taken for the way out. mu_ guards that interface, the
 * last fingerprint and the firewall. HTTPClient builds a transport whose connections go through
 * BindOutside.
 */
#include "desktop/service/internal/platform/network_platform.h"

#include <algorithm>

#include "base/http/client.h"
#include "base/http/dialer.h"
#include "desktop/service/internal/platform/adapter.h"

namespace brindlex::platform {
namespace {

using os::Family;

constexpr Family kFamilies[] = {Family::kIPv4, Family::kIPv6};

}  // namespace

Result<std::unique_ptr<NetworkPlatform>> NetworkPlatform::Open(
    Logger log, os::IpHelper& ip, os::FilterEngine& engine, tun::Driver& driver,
    std::function<Result<>()> driver_present) {
  auto platform = std::make_unique<NetworkPlatform>(Key{}, std::move(log), ip, engine, driver,
                                                    std::move(driver_present));
  // Taken before the watches start, so that the first route callback has a true state to compare
  // with. No lock is needed yet, as nothing else can reach the object.
  platform->last_seen_ = platform->Fingerprint();
  NetworkPlatform* const self = platform.get();
  ASSIGN_OR_RETURN(platform->routes_, ip.WatchRoutes([self](const Prefix& destination) {
                                          self->RouteChanged(destination);
                                        }).Wrap("platform: watch routes"));
  ASSIGN_OR_RETURN(platform->addresses_,
                   ip.WatchAddresses([self](os::Luid luid, os::Change change) {
                       self->AddressChanged(luid, change);
                     }).Wrap("platform: watch addresses"));
  return platform;
}

void NetworkPlatform::Close() {
  // The callbacks take the lock, and ending a watch waits for them.
  routes_.reset();
  addresses_.reset();
  const std::scoped_lock lock(mu_);
  firewall_.Close();
}

// Picks the default route with the lowest sum of route and interface metric: 0 + 25 beats 10 + 20.
// On a tie the first one listed stays. A luid of 0 in the result means that none was found or the
// routes could not be read.
Chosen NetworkPlatform::DefaultInterface(Family family, os::Luid skip) {
  const Result<std::vector<os::Route>> routes = ip_.Routes(family);
  if (!routes) return {};
  Chosen best;
  uint64_t best_cost = 0;
  for (const os::Route& route : *routes) {
    if (route.destination.bits() != 0 || route.luid == skip) continue;
    const Result<os::Interface> interface = ip_.GetInterface(route.luid);
    if (!interface || !interface->up) continue;
    const Result<os::IpInterface> settings = ip_.GetIpInterface(route.luid, family);
    if (!settings) continue;
    // Widened before adding, so that two large 32-bit metrics cannot wrap round to a small cost.
    const uint64_t cost = uint64_t{route.metric} + uint64_t{settings->metric};
    if (best.luid == 0 || cost < best_cost) {
      best = {.luid = route.luid, .index = interface->index};
      best_cost = cost;
    }
  }
  return best;
}

os::Luid NetworkPlatform::CurrentTunnel() {
  const std::scoped_lock lock(mu_);
  return tunnel_;
}

// Reads tunnel_ directly, so callers hold mu_ once the watches run; CurrentTunnel would take the
// lock a second time. Without a default route a family adds "0/0;", so gaining or losing one
// changes the text.
std::string NetworkPlatform::Fingerprint() {
  std::string fingerprint;
  for (const Family family : kFamilies) {
    const Chosen chosen = DefaultInterface(family, tunnel_);
    fingerprint += fmt::format("{}/{};", chosen.luid, chosen.index);
    if (chosen.luid == 0) continue;
    const Result<std::vector<os::UnicastAddress>> addresses = ip_.Addresses(family);
    if (!addresses) continue;
    for (const os::UnicastAddress& address : *addresses) {
      if (address.luid == chosen.luid) fingerprint += address.prefix.addr().String() + ",";
    }
  }
  return fingerprint;
}

// Only default routes matter here. The tunnel's own leaves the fingerprint as it was, since
// Fingerprint skips that interface. Notify comes after the lock is released, so that whatever it
// wakes can call methods that take mu_.
void NetworkPlatform::RouteChanged(const Prefix& destination) {
  if (!destination.IsValid() || destination.bits() != 0) return;
  bool changed = false;
  {
    const std::scoped_lock lock(mu_);
    std::string seen = Fingerprint();
    changed = seen != last_seen_;
    last_seen_ = std::move(seen);
  }
  if (changed) changes_.Notify();
}

void NetworkPlatform::AddressChanged(os::Luid luid, os::Change change) {
  if (change == os::Change::kModified) return;
  // Addresses appearing on the tunnel are no news, but losing one is, as is any arrival or loss
  // elsewhere.
  if (luid != CurrentTunnel() || change == os::Change::kDeleted) changes_.Notify();
}

// Made of the interface, its routers and its masked prefixes, so a new host address within the
// same subnet keeps the ID. It is empty without an IPv4 default route.
std::string NetworkPlatform::NetworkID() {
  const os::Luid luid = DefaultInterface(Family::kIPv4, CurrentTunnel()).luid;
  if (luid == 0) return "";
  std::string id = fmt::format("{}", luid);
  if (const auto routes = ip_.Routes(Family::kIPv4)) {
    for (const os::Route& route : *routes) {
      if (route.destination.bits() == 0 && route.luid == luid) id += "|" + route.next_hop.String();
    }
  }
  if (const auto addresses = ip_.Addresses(Family::kIPv4)) {
    for (const os::UnicastAddress& address : *addresses) {
      if (address.luid == luid) id += "|" + address.prefix.Masked().String();
    }
  }
  return id;
}

// If the addresses of a family cannot be listed the answer is false, and BindOutside then treats
// the target as a remote one.
bool NetworkPlatform::Local(const IpAddr& addr) {
  const IpAddr unmapped = addr.Unmap();
  if (unmapped.IsLoopback()) return true;
  for (const Family family : kFamilies) {
    const Result<std::vector<os::UnicastAddress>> addresses = ip_.Addresses(family);
    if (!addresses) return false;
    for (const os::UnicastAddress& address : *addresses) {
      if (address.prefix.addr().Unmap() == unmapped) return true;
    }
  }
  return false;
}

// A host name does not parse as an address and so counts as not local.
bool NetworkPlatform::ToThisMachine(std::string_view address) {
  const Result<AddrPort> parsed = AddrPort::Parse(address);
  return parsed && Local(parsed->addr);
}

std::vector<Prefix> NetworkPlatform::Attached(std::string_view skip) {
  const Result<std::vector<os::Interface>> interfaces = ip_.Interfaces();
  if (!interfaces) return {};
  std::vector<Prefix> attached;
  for (const Family family : kFamilies) {
    const Result<std::vector<os::UnicastAddress>> addresses = ip_.Addresses(family);
    if (!addresses) continue;
    for (const os::UnicastAddress& address : *addresses) {
      const auto interface = std::ranges::find(*interfaces, address.luid, &os::Interface::luid);
      if (interface == interfaces->end() || !interface->up || interface->loopback ||
          interface->point_to_point || interface->name == skip || address.prefix.bits() <= 0) {
        continue;
      }
      attached.push_back(
          Prefix(address.prefix.addr().Unmap().WithZone(""), address.prefix.bits()).Masked());
    }
  }
  // std::unique drops only neighbours that are equal, so the sort must come first. It also makes
  // the result independent of the order in which the system lists addresses.
  std::ranges::sort(attached, {}, &Prefix::String);
  attached.erase(std::unique(attached.begin(), attached.end()), attached.end());
  return attached;
}

Result<> NetworkPlatform::SetFirewall(const firewall::Policy& policy, const Tunnel* tunnel) {
  const std::scoped_lock lock(mu_);
  os::Luid luid = 0;
  // A tunnel that is null, of another type or owned by another platform leaves luid at 0, and the
  // rules are then built without the tunnel exception even if the policy asks for it.
  if (const auto* own = dynamic_cast<const PlatformTunnel*>(tunnel); own && own->owner() == this) {
    luid = own->luid();
  }
  firewall::Policy asked = policy;
  asked.tunnel = policy.tunnel && luid != 0;
  const std::vector<Prefix> attached = Attached(kAdapterName);
  return firewall_.Set(firewall::Rules(asked, attached), policy.mode == firewall::Mode::kBlock,
                       policy.persistent, luid);
}

Result<platform::FirewallStatus> NetworkPlatform::FirewallStatus() {
  const std::scoped_lock lock(mu_);
  return firewall_.Status();
}

// Leaves the socket alone when there is no tunnel to avoid or the target is this machine. A
// literal address decides the family over the network's suffix: a mapped IPv4 address under "tcp6"
// is bound by the IPv4 route.
Result<> NetworkPlatform::BindOutside(std::string_view network, std::string_view address,
                                      http::NativeSocket socket) {
  const os::Luid tunnel = CurrentTunnel();
  if (tunnel == 0 || ToThisMachine(address)) return {};
  Family family = network.ends_with("6") ? Family::kIPv6 : Family::kIPv4;
  if (const Result<AddrPort> parsed = AddrPort::Parse(address)) {
    family = parsed->addr.Unmap().Is6() ? Family::kIPv6 : Family::kIPv4;
  }
  const Chosen outside = DefaultInterface(family, tunnel);
  // Fails rather than leaving the socket unbound, since its traffic could then take the tunnel.
  if (outside.index == 0) return kErrNoNetworkOutside;
  return ip_.BindToInterface(socket, family, outside.index);
}

Result<http::Socket> NetworkPlatform::DialOutside(const Context& ctx, std::string_view network,
                                                  std::string_view address) {
  const http::Dialer dialer{
      .control = [this](std::string_view n, std::string_view a,
                        http::NativeSocket s) { return BindOutside(n, a, s); },
      .timeout = 10s,
  };
  return dialer(ctx, network, address);
}

// The dial hook keeps a reference to platform, which must therefore outlive the returned
// transport.
std::unique_ptr<http::Transport> HTTPClient(Platform& platform) {
  return http::NewClient({
      .dial = http::Dialer{.control =
                               [&platform](std::string_view n, std::string_view a,
                                           http::NativeSocket s) {
                                 return platform.BindOutside(n, a, s);
                               }},
      .timeout = 30s,
      .handshake_timeout = 10s,
      .max_idle_connections = 4,
      .idle_timeout = 30s,
      .http2 = true,
  });
}

}  // namespace brindlex::platform
