#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/network/ip_helper.h"

namespace brindlex::os {

// A machine's network in memory. Changes through it, the test's own included, reach the watches
// at once, on the calling thread. Safe on any thread.
//
// As a system does, an address brings routes of the system's own: a host route to the address
// and, when its prefix is shorter than a host's, an on-link route to the prefix. They go with the
// address, or with the last address of the interface that needs the on-link route.
class FakeIpHelper final : public IpHelper {
 public:
  // An interface with both families, up unless told otherwise.
  void AddInterface(Interface interface, uint32_t metric = 0, bool ipv6 = true);
  void SetUp(Luid luid, bool up);
  void SetAddressState(Luid luid, const IpAddr& addr, DadState state);
  // The next call of the procedure named (such as "Routes") fails once.
  void FailNext(std::string procedure);

  // What BindToInterface was asked to do with each socket.
  std::map<intptr_t, std::pair<Family, uint32_t>> bound();

  Result<std::vector<Interface>> Interfaces() override;
  Result<Interface> GetInterface(Luid luid) override;
  Result<IpInterface> GetIpInterface(Luid luid, Family family) override;
  Result<> SetIpInterface(Luid luid, Family family, const IpInterface& settings) override;
  Result<std::vector<Route>> Routes(Family family) override;
  Result<> FindRoute(const Route& route) override;
  Result<> AddRoute(const Route& route) override;
  Result<> DeleteRoute(const Route& route) override;
  Result<Luid> BestRoute(const IpAddr& addr) override;
  Result<std::vector<UnicastAddress>> Addresses(Family family) override;
  Result<UnicastAddress> GetAddress(Luid luid, const IpAddr& addr) override;
  Result<> AddAddress(Luid luid, const Prefix& prefix) override;
  Result<> DeleteAddress(Luid luid, const Prefix& prefix) override;
  Result<std::vector<IpAddr>> NameServers(Luid luid) override;
  Result<> SetNameServers(Luid luid, Family family, std::span<const IpAddr> servers) override;
  Result<std::unique_ptr<Watch>> WatchRoutes(RouteChanged changed) override;
  Result<std::unique_ptr<Watch>> WatchAddresses(AddressChanged changed) override;
  Result<> BindToInterface(intptr_t socket, Family family, uint32_t index) override;

 private:
  class FakeWatch;

  Result<> Failing(std::string_view procedure);
  // The routes of the system's that `address` brings; the caller holds the lock.
  std::vector<Route> SystemRoutesLocked(const UnicastAddress& address) const;
  void RouteChanged(const Prefix& destination);
  void AddressChanged(Luid luid, Change change);

  std::mutex mutex_;
  std::map<Luid, Interface> interfaces_;
  std::map<std::pair<Luid, Family>, IpInterface> ip_interfaces_;
  std::vector<Route> routes_;
  std::vector<UnicastAddress> addresses_;
  std::map<std::pair<Luid, Family>, std::vector<IpAddr>> servers_;
  std::map<intptr_t, std::pair<Family, uint32_t>> bound_;
  std::multiset<std::string> failing_;
  std::map<int, IpHelper::RouteChanged> route_watches_;
  std::map<int, IpHelper::AddressChanged> address_watches_;
  int next_watch_ = 0;
};

}  // namespace brindlex::os
