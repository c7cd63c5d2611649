#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

// The machine's interfaces, addresses, routes and name servers, shaped like Windows' IP Helper.
namespace brindlex::os {

// Names an interface. Never 0.
using Luid = uint64_t;

enum class Family { kIPv4, kIPv6 };

// A mapped IPv4 address counts as IPv6.
inline Family FamilyOf(const IpAddr& addr) { return addr.Is4() ? Family::kIPv4 : Family::kIPv6; }

inline IpAddr Unspecified(Family family) {
  return family == Family::kIPv4 ? IpAddr::Unspecified4() : IpAddr::Unspecified6();
}

struct Interface {
  Luid luid = 0;
  uint32_t index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
};

// An interface's settings for one family.
struct IpInterface {
  bool router_discovery = false;
  uint32_t dad_transmits = 0;
  bool managed_address_configuration = false;
  bool other_stateful_configuration = false;
  uint32_t mtu = 0;
  bool automatic_metric = false;
  uint32_t metric = 0;

  bool operator==(const IpInterface&) const = default;
};

struct Route {
  Luid luid = 0;
  Prefix destination;
  IpAddr next_hop;  // unspecified for an on-link route
  uint32_t metric = 0;
  // Made by the system itself for an address or the interface (such as an address's host route
  // and on-link route), which goes again with what it was made for. Only read, never written.
  bool system = false;

  bool operator==(const Route&) const = default;
};

// How far duplicate address detection has got.
enum class DadState { kInvalid, kTentative, kDuplicate, kDeprecated, kPreferred };

struct UnicastAddress {
  Luid luid = 0;
  Prefix prefix;  // the address, with the length of its on-link prefix
  DadState state = DadState::kPreferred;
};

enum class Change { kModified, kAdded, kDeleted };

// While it lives, its function is called on a thread of the system's. Destruction waits out a
// running call, so it must not hold a lock that the function takes.
class Watch {
 public:
  virtual ~Watch() = default;
};

// Safe on any thread. It must outlive its watches.
class IpHelper {
 public:
  using RouteChanged = std::function<void(const Prefix& destination)>;
  using AddressChanged = std::function<void(Luid, Change)>;

  // The machine's own, which lives as long as the process.
  static IpHelper& System();

  virtual ~IpHelper() = default;

  virtual Result<std::vector<Interface>> Interfaces() = 0;
  virtual Result<Interface> GetInterface(Luid luid) = 0;

  // Fails for an interface that lacks the family.
  virtual Result<IpInterface> GetIpInterface(Luid luid, Family family) = 0;
  virtual Result<> SetIpInterface(Luid luid, Family family, const IpInterface& settings) = 0;

  // A route is known by its interface, destination and next hop.
  virtual Result<std::vector<Route>> Routes(Family family) = 0;
  virtual Result<> FindRoute(const Route& route) = 0;
  virtual Result<> AddRoute(const Route& route) = 0;
  virtual Result<> DeleteRoute(const Route& route) = 0;

  // The interface by which a packet to `addr` would leave.
  virtual Result<Luid> BestRoute(const IpAddr& addr) = 0;

  virtual Result<std::vector<UnicastAddress>> Addresses(Family family) = 0;
  virtual Result<UnicastAddress> GetAddress(Luid luid, const IpAddr& addr) = 0;
  virtual Result<> AddAddress(Luid luid, const Prefix& prefix) = 0;
  virtual Result<> DeleteAddress(Luid luid, const Prefix& prefix) = 0;

  // Reading gives both families. Setting replaces one, and leaves no search domains.
  virtual Result<std::vector<IpAddr>> NameServers(Luid luid) = 0;
  virtual Result<> SetNameServers(Luid luid, Family family, std::span<const IpAddr> servers) = 0;
  // Lets go of what interfaces that no longer exist had set. Where their settings went with them,
  // as on Windows, there is nothing to do.
  virtual Result<> ForgetRemovedInterfaces() { return {}; }

  virtual Result<std::unique_ptr<Watch>> WatchRoutes(RouteChanged changed) = 0;
  virtual Result<std::unique_ptr<Watch>> WatchAddresses(AddressChanged changed) = 0;

  // Makes an unconnected socket send by that interface, whatever the routes say.
  virtual Result<> BindToInterface(intptr_t socket, Family family, uint32_t index) = 0;
};

}  // namespace brindlex::os
