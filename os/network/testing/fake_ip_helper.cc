/*
 * Plays a machine's network stack from containers behind one mutex, which a thread must not lock
 * twice. The overrides take the lock, ask Failing whether a failure was queued under their name,
 * then read or change the containers. Adding or deleting a route or an address calls the watches
 * after letting the lock go, because RouteChanged and AddressChanged lock for themselves. A watch
 * stays registered until its FakeWatch is destroyed, so the helper must outlive those objects.
 */
#include "os/network/testing/fake_ip_helper.h"

#include <algorithm>

namespace brindlex::os {
namespace {

const Error kErrNotFound{"element not found"};

// Metric and the system flag are not part of a route's identity. A route that differs from a
// stored one in metric alone is a duplicate to AddRoute and a match for DeleteRoute.
bool SameRoute(const Route& a, const Route& b) {
  return a.luid == b.luid && a.destination == b.destination && a.next_hop == b.next_hop;
}

}  // namespace

class FakeIpHelper::FakeWatch final : public Watch {
 public:
  FakeWatch(FakeIpHelper& helper, int id) : helper_(helper), id_(id) {}
  // Both maps take ids from one counter, so an id is in one of them at most and erasing it from
  // the other does nothing. A thread that holds mutex_ must not destroy a watch, as this locks it
  // again.
  ~FakeWatch() override {
    const std::scoped_lock lock(helper_.mutex_);
    helper_.route_watches_.erase(id_);
    helper_.address_watches_.erase(id_);
  }

 private:
  FakeIpHelper& helper_;
  const int id_;
};

void FakeIpHelper::AddInterface(Interface interface, uint32_t metric, bool ipv6) {
  const std::scoped_lock lock(mutex_);
  ip_interfaces_[{interface.luid, Family::kIPv4}] = {.mtu = 1500, .metric = metric};
  if (ipv6) ip_interfaces_[{interface.luid, Family::kIPv6}] = {.mtu = 1500, .metric = metric};
  interfaces_[interface.luid] = std::move(interface);
}

void FakeIpHelper::SetUp(Luid luid, bool up) {
  const std::scoped_lock lock(mutex_);
  // An unknown luid makes at() throw std::out_of_range, where operator[] would add an interface.
  interfaces_.at(luid).up = up;
}

void FakeIpHelper::SetAddressState(Luid luid, const IpAddr& addr, DadState state) {
  const std::scoped_lock lock(mutex_);
  for (UnicastAddress& address : addresses_) {
    if (address.luid == luid && address.prefix.addr() == addr) address.state = state;
  }
}

// failing_ is a multiset, so queueing a name twice fails two calls. The name must match the string
// the method hands to Failing, or it stays queued without effect.
void FakeIpHelper::FailNext(std::string procedure) {
  const std::scoped_lock lock(mutex_);
  failing_.insert(std::move(procedure));
}

std::map<intptr_t, std::pair<Family, uint32_t>> FakeIpHelper::bound() {
  const std::scoped_lock lock(mutex_);
  return bound_;
}

// The caller holds mutex_. Erasing through the iterator takes out one entry, where erasing by key
// would drop all of that name: with "Routes" queued twice, the first call leaves one for the
// second.
Result<> FakeIpHelper::Failing(std::string_view procedure) {
  const auto found = failing_.find(std::string(procedure));
  if (found == failing_.end()) return {};
  failing_.erase(found);
  return Errorf("{}: injected failure", procedure);
}

// Copies the callbacks under the lock and calls the copies without it, so a callback may call the
// helper again or destroy its own watch without a deadlock. The caller must not hold mutex_.
void FakeIpHelper::RouteChanged(const Prefix& destination) {
  std::vector<IpHelper::RouteChanged> watches;
  {
    const std::scoped_lock lock(mutex_);
    for (const auto& [id, watch] : route_watches_) watches.push_back(watch);
  }
  for (const auto& watch : watches) watch(destination);
}

void FakeIpHelper::AddressChanged(Luid luid, Change change) {
  std::vector<IpHelper::AddressChanged> watches;
  {
    const std::scoped_lock lock(mutex_);
    for (const auto& [id, watch] : address_watches_) watches.push_back(watch);
  }
  for (const auto& watch : watches) watch(luid, change);
}

Result<std::vector<Interface>> FakeIpHelper::Interfaces() {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("Interfaces"));
  std::vector<Interface> all;
  for (const auto& [luid, interface] : interfaces_) all.push_back(interface);
  return all;
}

Result<Interface> FakeIpHelper::GetInterface(Luid luid) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("GetInterface"));
  const auto found = interfaces_.find(luid);
  if (found == interfaces_.end()) return kErrNotFound;
  return found->second;
}

Result<IpInterface> FakeIpHelper::GetIpInterface(Luid luid, Family family) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("GetIpInterface"));
  const auto found = ip_interfaces_.find({luid, family});
  if (found == ip_interfaces_.end()) return kErrNotFound;
  return found->second;
}

// Replaces the whole entry, so to change one field, start from what GetIpInterface returned. A
// missing entry is not created.
Result<> FakeIpHelper::SetIpInterface(Luid luid, Family family, const IpInterface& settings) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("SetIpInterface"));
  const auto found = ip_interfaces_.find({luid, family});
  if (found == ip_interfaces_.end()) return kErrNotFound;
  found->second = settings;
  return {};
}

Result<std::vector<Route>> FakeIpHelper::Routes(Family family) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("Routes"));
  std::vector<Route> routes;
  for (const Route& route : routes_) {
    if (FamilyOf(route.destination.addr()) == family) routes.push_back(route);
  }
  return routes;
}

Result<> FakeIpHelper::FindRoute(const Route& route) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("FindRoute"));
  if (std::ranges::none_of(routes_, [&](const Route& r) { return SameRoute(r, route); })) {
    return kErrNotFound;
  }
  return {};
}

Result<> FakeIpHelper::AddRoute(const Route& route) {
  {
    const std::scoped_lock lock(mutex_);
    RETURN_IF_ERROR(Failing("AddRoute"));
    if (std::ranges::any_of(routes_, [&](const Route& r) { return SameRoute(r, route); })) {
      return Error("the object already exists");
    }
    routes_.push_back(route);
  }
  RouteChanged(route.destination);
  return {};
}

Result<> FakeIpHelper::DeleteRoute(const Route& route) {
  {
    const std::scoped_lock lock(mutex_);
    RETURN_IF_ERROR(Failing("DeleteRoute"));
    if (std::erase_if(routes_, [&](const Route& r) { return SameRoute(r, route); }) == 0) {
      return kErrNotFound;
    }
  }
  RouteChanged(route.destination);
  return {};
}

Result<Luid> FakeIpHelper::BestRoute(const IpAddr& addr) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("BestRoute"));
  const Route* best = nullptr;
  uint64_t best_cost = 0;
  for (const Route& route : routes_) {
    const auto interface = interfaces_.find(route.luid);
    if (!route.destination.Masked().Contains(addr) || interface == interfaces_.end() ||
        !interface->second.up) {
      continue;
    }
    const auto ip = ip_interfaces_.find({route.luid, FamilyOf(addr)});
    // Summed in 64 bits, since large metrics could wrap in 32 and win with a small cost.
    const uint64_t cost =
        uint64_t{route.metric} + (ip == ip_interfaces_.end() ? 0 : ip->second.metric);
    if (best == nullptr || route.destination.bits() > best->destination.bits() ||
        (route.destination.bits() == best->destination.bits() && cost < best_cost)) {
      best = &route;
      best_cost = cost;
    }
  }
  if (best == nullptr) return Error("the network location cannot be reached");
  return best->luid;
}

Result<std::vector<UnicastAddress>> FakeIpHelper::Addresses(Family family) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("Addresses"));
  std::vector<UnicastAddress> addresses;
  for (const UnicastAddress& address : addresses_) {
    if (FamilyOf(address.prefix.addr()) == family) addresses.push_back(address);
  }
  return addresses;
}

Result<UnicastAddress> FakeIpHelper::GetAddress(Luid luid, const IpAddr& addr) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("GetAddress"));
  for (const UnicastAddress& address : addresses_) {
    if (address.luid == luid && address.prefix.addr() == addr) return address;
  }
  return kErrNotFound;
}

std::vector<Route> FakeIpHelper::SystemRoutesLocked(const UnicastAddress& address) const {
  const IpAddr& addr = address.prefix.addr();
  const int host_bits = addr.Is4() ? 32 : 128;
  std::vector<Route> routes = {{.luid = address.luid,
                                .destination = Prefix(addr, host_bits),
                                .next_hop = Unspecified(FamilyOf(addr)),
                                .system = true}};
  if (address.prefix.bits() < host_bits) {
    routes.push_back({.luid = address.luid,
                      .destination = address.prefix.Masked(),
                      .next_hop = Unspecified(FamilyOf(addr)),
                      .system = true});
  }
  return routes;
}

Result<> FakeIpHelper::AddAddress(Luid luid, const Prefix& prefix) {
  std::vector<Prefix> brought;
  {
    const std::scoped_lock lock(mutex_);
    RETURN_IF_ERROR(Failing("AddAddress"));
    const UnicastAddress& added = addresses_.emplace_back(UnicastAddress{luid, prefix});
    for (const Route& route : SystemRoutesLocked(added)) {
      if (std::ranges::none_of(routes_, [&](const Route& r) { return SameRoute(r, route); })) {
        routes_.push_back(route);
        brought.push_back(route.destination);
      }
    }
  }
  AddressChanged(luid, Change::kAdded);
  for (const Prefix& destination : brought) RouteChanged(destination);
  return {};
}

Result<> FakeIpHelper::DeleteAddress(Luid luid, const Prefix& prefix) {
  std::vector<Prefix> taken;
  {
    const std::scoped_lock lock(mutex_);
    RETURN_IF_ERROR(Failing("DeleteAddress"));
    const auto found = std::ranges::find_if(addresses_, [&](const UnicastAddress& address) {
      return address.luid == luid && address.prefix == prefix;
    });
    if (found == addresses_.end()) return kErrNotFound;
    // Copied because the erase below invalidates the iterator, and the routes of the address are
    // still to be worked out.
    const UnicastAddress gone = *found;
    // Must come before the kept routes are gathered, or the address would count as still needing
    // its own routes and none would go.
    std::erase_if(addresses_, [&](const UnicastAddress& address) {
      return address.luid == luid && address.prefix == prefix;
    });

    // What another address of the interface still brings stays.
    std::vector<Route> kept;
    for (const UnicastAddress& address : addresses_) {
      if (address.luid != luid) continue;
      for (Route& route : SystemRoutesLocked(address)) kept.push_back(std::move(route));
    }
    for (const Route& route : SystemRoutesLocked(gone)) {
      if (std::ranges::any_of(kept, [&](const Route& r) { return SameRoute(r, route); })) continue;
      if (std::erase_if(routes_, [&](const Route& r) { return r.system && SameRoute(r, route); })) {
        taken.push_back(route.destination);
      }
    }
  }
  AddressChanged(luid, Change::kDeleted);
  for (const Prefix& destination : taken) RouteChanged(destination);
  return {};
}

// IPv4 servers come before IPv6 ones. An interface with none, or an unknown one, gives an empty
// list and no error.
Result<std::vector<IpAddr>> FakeIpHelper::NameServers(Luid luid) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("NameServers"));
  std::vector<IpAddr> all;
  for (const Family family : {Family::kIPv4, Family::kIPv6}) {
    const auto found = servers_.find({luid, family});
    if (found != servers_.end()) all.insert(all.end(), found->second.begin(), found->second.end());
  }
  return all;
}

// Replaces the family's list with a copy, so the span need not outlive the call. An empty span
// clears the list.
Result<> FakeIpHelper::SetNameServers(Luid luid, Family family, std::span<const IpAddr> servers) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("SetNameServers"));
  servers_[{luid, family}] = {servers.begin(), servers.end()};
  return {};
}

// Existing routes are not replayed. Dropping the returned Watch ends the registration, so the
// caller must keep it.
Result<std::unique_ptr<Watch>> FakeIpHelper::WatchRoutes(IpHelper::RouteChanged changed) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("WatchRoutes"));
  const int id = next_watch_++;
  route_watches_[id] = std::move(changed);
  return std::make_unique<FakeWatch>(*this, id);
}

Result<std::unique_ptr<Watch>> FakeIpHelper::WatchAddresses(IpHelper::AddressChanged changed) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("WatchAddresses"));
  const int id = next_watch_++;
  address_watches_[id] = std::move(changed);
  return std::make_unique<FakeWatch>(*this, id);
}

Result<> FakeIpHelper::BindToInterface(intptr_t socket, Family family, uint32_t index) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Failing("BindToInterface"));
  bound_[socket] = {family, index};
  return {};
}

}  // namespace brindlex::os
