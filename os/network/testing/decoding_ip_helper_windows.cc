// IP Helper's procedures as a test table over a machine in memory. Each procedure checks what it
// is handed as the system does (families, prefixes with host bits, the IPv4 site prefix, the
// name-server settings' version and flags), and every table it hands out is counted until
// FreeMibTable gives it back.

#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/text.h"
#include "os/network/testing/decoding_ip_helper.h"
#include "os/windows/ip_helper.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

struct State {
  std::mutex mutex;
  FakeIpHelper* model = nullptr;
  std::set<void*> tables;
  std::map<HANDLE, std::unique_ptr<Watch>> watches;
  uintptr_t next_handle = 1;
};

State& TheState() {
  static State state;
  return state;
}

FakeIpHelper& Model() { return *TheState().model; }

DWORD CodeOf(const Result<>& result, DWORD otherwise = ERROR_NOT_FOUND) {
  return result ? NO_ERROR : otherwise;
}

template <typename T>
T* HandOutTable(size_t rows) {
  const size_t size = offsetof(T, Table) + rows * sizeof(T::Table[0]) + sizeof(T::Table[0]);
  void* block = std::calloc(1, size);
  State& state = TheState();
  const std::scoped_lock lock(state.mutex);
  state.tables.insert(block);
  return static_cast<T*>(block);
}

Family FamilyOfCode(ADDRESS_FAMILY family) {
  return family == AF_INET ? Family::kIPv4 : Family::kIPv6;
}

bool ValidFamily(ADDRESS_FAMILY family) { return family == AF_INET || family == AF_INET6; }

SOCKADDR_INET Encode(const IpAddr& addr) {
  SOCKADDR_INET out{};
  const Bytes bytes = addr.bytes();
  if (addr.Is4()) {
    out.Ipv4.sin_family = AF_INET;
    std::memcpy(&out.Ipv4.sin_addr, bytes.data(), 4);
  } else {
    out.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&out.Ipv6.sin6_addr, bytes.data(), 16);
  }
  return out;
}

Result<IpAddr> Decode(const SOCKADDR_INET& in) {
  if (in.si_family == AF_INET) {
    return IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&in.Ipv4.sin_addr), 4});
  }
  if (in.si_family == AF_INET6) {
    return IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&in.Ipv6.sin6_addr), 16});
  }
  return Error("no address family");
}

void FillIfRow(MIB_IF_ROW2& row, const Interface& link) {
  row.InterfaceLuid.Value = link.luid;
  row.InterfaceIndex = link.index;
  const std::wstring alias = Wide(link.name);
  std::wcsncpy(row.Alias, alias.c_str(), IF_MAX_STRING_SIZE);
  row.OperStatus = link.up ? IfOperStatusUp : IfOperStatusDown;
  row.Type = link.loopback ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_ETHERNET_CSMACD;
  row.AccessType = link.point_to_point ? NET_IF_ACCESS_POINT_TO_POINT : NET_IF_ACCESS_BROADCAST;
}

NETIO_STATUS WINAPI GetIfTable2(PMIB_IF_TABLE2* table) {
  if (table == nullptr) return ERROR_INVALID_PARAMETER;
  const Result<std::vector<Interface>> links = Model().Interfaces();
  if (!links) return ERROR_NOT_FOUND;
  *table = HandOutTable<MIB_IF_TABLE2>(links->size());
  (*table)->NumEntries = static_cast<ULONG>(links->size());
  for (size_t i = 0; i < links->size(); ++i) FillIfRow((*table)->Table[i], (*links)[i]);
  return NO_ERROR;
}

NETIO_STATUS WINAPI GetIfEntry2(PMIB_IF_ROW2 row) {
  if (row == nullptr || row->InterfaceLuid.Value == 0) return ERROR_INVALID_PARAMETER;
  const Result<Interface> link = Model().GetInterface(row->InterfaceLuid.Value);
  if (!link) return ERROR_FILE_NOT_FOUND;
  FillIfRow(*row, *link);
  return NO_ERROR;
}

VOID WINAPI InitializeIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) { *row = {}; }

NETIO_STATUS WINAPI GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (row == nullptr || !ValidFamily(row->Family)) return ERROR_INVALID_PARAMETER;
  const Result<IpInterface> settings =
      Model().GetIpInterface(row->InterfaceLuid.Value, FamilyOfCode(row->Family));
  if (!settings) return ERROR_NOT_FOUND;
  row->RouterDiscoveryBehavior =
      settings->router_discovery ? RouterDiscoveryEnabled : RouterDiscoveryDisabled;
  row->DadTransmits = settings->dad_transmits;
  row->ManagedAddressConfigurationSupported = settings->managed_address_configuration;
  row->OtherStatefulConfigurationSupported = settings->other_stateful_configuration;
  row->NlMtu = settings->mtu;
  row->UseAutomaticMetric = settings->automatic_metric;
  row->Metric = settings->metric;
  // As the system reports it, and refuses it back for IPv4.
  row->SitePrefixLength = 64;
  return NO_ERROR;
}

NETIO_STATUS WINAPI SetIpInterfaceEntry(PMIB_IPINTERFACE_ROW row) {
  if (row == nullptr || !ValidFamily(row->Family)) return ERROR_INVALID_PARAMETER;
  if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
  return CodeOf(Model().SetIpInterface(
      row->InterfaceLuid.Value, FamilyOfCode(row->Family),
      {.router_discovery = row->RouterDiscoveryBehavior != RouterDiscoveryDisabled,
       .dad_transmits = row->DadTransmits,
       .managed_address_configuration = row->ManagedAddressConfigurationSupported != 0,
       .other_stateful_configuration = row->OtherStatefulConfigurationSupported != 0,
       .mtu = row->NlMtu,
       .automatic_metric = row->UseAutomaticMetric != 0,
       .metric = row->Metric}));
}

void FillForwardRow(MIB_IPFORWARD_ROW2& row, const Route& route) {
  row.InterfaceLuid.Value = route.luid;
  row.DestinationPrefix.Prefix = Encode(route.destination.addr());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(route.destination.bits());
  row.NextHop = Encode(route.next_hop);
  row.Metric = route.metric;
  row.Protocol =
      static_cast<NL_ROUTE_PROTOCOL>(route.system ? MIB_IPPROTO_LOCAL : MIB_IPPROTO_NETMGMT);
}

NETIO_STATUS WINAPI GetIpForwardTable2(ADDRESS_FAMILY family, PMIB_IPFORWARD_TABLE2* table) {
  if (table == nullptr || !ValidFamily(family)) return ERROR_INVALID_PARAMETER;
  const Result<std::vector<Route>> routes = Model().Routes(FamilyOfCode(family));
  if (!routes) return ERROR_NOT_FOUND;
  *table = HandOutTable<MIB_IPFORWARD_TABLE2>(routes->size());
  (*table)->NumEntries = static_cast<ULONG>(routes->size());
  for (size_t i = 0; i < routes->size(); ++i) FillForwardRow((*table)->Table[i], (*routes)[i]);
  return NO_ERROR;
}

// The route a row names: its link, its destination without host bits, its next hop.
Result<Route> RouteOf(const MIB_IPFORWARD_ROW2& row) {
  ASSIGN_OR_RETURN(const IpAddr destination, Decode(row.DestinationPrefix.Prefix));
  ASSIGN_OR_RETURN(const IpAddr next_hop, Decode(row.NextHop));
  const Prefix prefix(destination, row.DestinationPrefix.PrefixLength);
  if (!prefix.IsValid() || prefix.Masked() != prefix || row.InterfaceLuid.Value == 0 ||
      FamilyOf(destination) != FamilyOf(next_hop)) {
    return Error("not a route");
  }
  return Route{.luid = row.InterfaceLuid.Value,
               .destination = prefix,
               .next_hop = next_hop,
               .metric = row.Metric};
}

NETIO_STATUS WINAPI GetIpForwardEntry2(PMIB_IPFORWARD_ROW2 row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const Result<Route> route = RouteOf(*row);
  if (!route) return ERROR_INVALID_PARAMETER;
  return CodeOf(Model().FindRoute(*route));
}

VOID WINAPI InitializeIpForwardEntry(PMIB_IPFORWARD_ROW2 row) {
  *row = {};
  row->ValidLifetime = row->PreferredLifetime = 0xFFFFFFFF;
  row->Metric = 0xFFFFFFFF;
  row->Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
}

NETIO_STATUS WINAPI CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const Result<Route> route = RouteOf(*row);
  if (!route || route->metric == 0xFFFFFFFF) return ERROR_INVALID_PARAMETER;
  return CodeOf(Model().AddRoute(*route), ERROR_OBJECT_ALREADY_EXISTS);
}

NETIO_STATUS WINAPI DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const Result<Route> route = RouteOf(*row);
  if (!route) return ERROR_INVALID_PARAMETER;
  return CodeOf(Model().DeleteRoute(*route));
}

NETIO_STATUS WINAPI GetBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source,
                                  const SOCKADDR_INET* destination, ULONG options,
                                  PMIB_IPFORWARD_ROW2 best, SOCKADDR_INET* best_source) {
  if (luid != nullptr || index != 0 || source != nullptr || options != 0 ||
      destination == nullptr || best == nullptr || best_source == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  const Result<IpAddr> to = Decode(*destination);
  if (!to) return ERROR_INVALID_PARAMETER;
  const Result<Luid> by = Model().BestRoute(*to);
  if (!by) return ERROR_NETWORK_UNREACHABLE;
  *best = {};
  best->InterfaceLuid.Value = *by;
  return NO_ERROR;
}

NL_DAD_STATE EncodeDad(DadState state) {
  switch (state) {
    case DadState::kTentative:
      return IpDadStateTentative;
    case DadState::kDuplicate:
      return IpDadStateDuplicate;
    case DadState::kDeprecated:
      return IpDadStateDeprecated;
    case DadState::kPreferred:
      return IpDadStatePreferred;
    default:
      return IpDadStateInvalid;
  }
}

NETIO_STATUS WINAPI GetUnicastIpAddressTable(ADDRESS_FAMILY family,
                                             PMIB_UNICASTIPADDRESS_TABLE* table) {
  if (table == nullptr || !ValidFamily(family)) return ERROR_INVALID_PARAMETER;
  const Result<std::vector<UnicastAddress>> addresses = Model().Addresses(FamilyOfCode(family));
  if (!addresses) return ERROR_NOT_FOUND;
  *table = HandOutTable<MIB_UNICASTIPADDRESS_TABLE>(addresses->size());
  (*table)->NumEntries = static_cast<ULONG>(addresses->size());
  for (size_t i = 0; i < addresses->size(); ++i) {
    MIB_UNICASTIPADDRESS_ROW& row = (*table)->Table[i];
    row.InterfaceLuid.Value = (*addresses)[i].luid;
    row.Address = Encode((*addresses)[i].prefix.addr());
    row.OnLinkPrefixLength = static_cast<UINT8>((*addresses)[i].prefix.bits());
    row.DadState = EncodeDad((*addresses)[i].state);
  }
  return NO_ERROR;
}

NETIO_STATUS WINAPI GetUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const Result<IpAddr> addr = Decode(row->Address);
  if (!addr) return ERROR_INVALID_PARAMETER;
  const Result<UnicastAddress> found = Model().GetAddress(row->InterfaceLuid.Value, *addr);
  if (!found) return ERROR_NOT_FOUND;
  row->OnLinkPrefixLength = static_cast<UINT8>(found->prefix.bits());
  row->DadState = EncodeDad(found->state);
  return NO_ERROR;
}

VOID WINAPI InitializeUnicastIpAddressEntry(PMIB_UNICASTIPADDRESS_ROW row) {
  *row = {};
  row->ValidLifetime = row->PreferredLifetime = 0xFFFFFFFF;
  row->OnLinkPrefixLength = 0xFF;
}

Result<Prefix> PrefixOf(const MIB_UNICASTIPADDRESS_ROW& row) {
  ASSIGN_OR_RETURN(const IpAddr addr, Decode(row.Address));
  const Prefix prefix(addr, row.OnLinkPrefixLength);
  if (!prefix.IsValid() || row.InterfaceLuid.Value == 0) return Error("not an address");
  return prefix;
}

NETIO_STATUS WINAPI CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const Result<Prefix> prefix = PrefixOf(*row);
  if (!prefix) return ERROR_INVALID_PARAMETER;
  return CodeOf(Model().AddAddress(row->InterfaceLuid.Value, *prefix), ERROR_OBJECT_ALREADY_EXISTS);
}

NETIO_STATUS WINAPI DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const Result<Prefix> prefix = PrefixOf(*row);
  if (!prefix) return ERROR_INVALID_PARAMETER;
  return CodeOf(Model().DeleteAddress(row->InterfaceLuid.Value, *prefix));
}

ULONG WINAPI GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                  PIP_ADAPTER_ADDRESSES adapters, PULONG size) {
  if (reserved != nullptr || size == nullptr || family != AF_UNSPEC) return ERROR_INVALID_PARAMETER;
  (void)flags;
  const Result<std::vector<Interface>> links = Model().Interfaces();
  if (!links) return ERROR_NOT_FOUND;
  std::vector<std::vector<IpAddr>> servers;
  size_t needed = 0;
  for (const Interface& link : *links) {
    servers.push_back(Model().NameServers(link.luid).value_or(std::vector<IpAddr>{}));
    needed +=
        sizeof(IP_ADAPTER_ADDRESSES) +
        servers.back().size() * (sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS) + sizeof(SOCKADDR_INET));
  }
  if (adapters == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(adapters, 0, needed);
  auto* cursor = reinterpret_cast<uint8_t*>(adapters);
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (size_t i = 0; i < links->size(); ++i) {
    auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(cursor);
    cursor += sizeof(IP_ADAPTER_ADDRESSES);
    adapter->Length = sizeof(IP_ADAPTER_ADDRESSES);
    adapter->Luid.Value = (*links)[i].luid;
    if (previous != nullptr) previous->Next = adapter;
    previous = adapter;
    IP_ADAPTER_DNS_SERVER_ADDRESS* last = nullptr;
    for (const IpAddr& server : servers[i]) {
      auto* entry = reinterpret_cast<IP_ADAPTER_DNS_SERVER_ADDRESS*>(cursor);
      cursor += sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS);
      auto* address = reinterpret_cast<SOCKADDR_INET*>(cursor);
      cursor += sizeof(SOCKADDR_INET);
      *address = Encode(server);
      entry->Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(address);
      entry->Address.iSockaddrLength = server.Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      (last == nullptr ? adapter->FirstDnsServerAddress : last->Next) = entry;
      last = entry;
    }
  }
  return NO_ERROR;
}

NETIO_STATUS WINAPI ConvertInterfaceLuidToGuid(const NET_LUID* luid, GUID* guid) {
  if (luid == nullptr || guid == nullptr) return ERROR_INVALID_PARAMETER;
  *guid = GUID{static_cast<unsigned long>(luid->Value),
               static_cast<unsigned short>(luid->Value >> 32),
               static_cast<unsigned short>(luid->Value >> 48),
               {'b', 'r', 'i', 'n', 'd', 'l', 'e', 'x'}};
  return NO_ERROR;
}

DWORD WINAPI SetInterfaceDnsSettings(GUID guid, const DnsInterfaceSettings* settings) {
  constexpr ULONG64 kIpv6 = 1, kNameServer = 2, kSearchList = 4;
  if (settings == nullptr || settings->version != 1 || (settings->flags & kNameServer) == 0 ||
      (settings->flags & ~(kIpv6 | kNameServer | kSearchList)) != 0 ||
      std::memcmp(guid.Data4, "brindlex", 8) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  const Luid luid = guid.Data1 | (uint64_t{guid.Data2} << 32) | (uint64_t{guid.Data3} << 48);
  const Family family = (settings->flags & kIpv6) != 0 ? Family::kIPv6 : Family::kIPv4;
  if ((settings->flags & kSearchList) != 0 &&
      (settings->search_list == nullptr || settings->search_list[0] != L'\0')) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<IpAddr> servers;
  const std::string list = settings->name_server == nullptr ? "" : Narrow(settings->name_server);
  for (const std::string_view text : Split(list, ",")) {
    if (text.empty()) continue;
    const Result<IpAddr> server = IpAddr::Parse(text);
    if (!server || FamilyOf(*server) != family) return ERROR_INVALID_PARAMETER;
    servers.push_back(*server);
  }
  return CodeOf(Model().SetNameServers(luid, family, servers));
}

HANDLE Register(std::unique_ptr<Watch> watch) {
  State& state = TheState();
  const std::scoped_lock lock(state.mutex);
  const auto handle = reinterpret_cast<HANDLE>(state.next_handle++);
  state.watches[handle] = std::move(watch);
  return handle;
}

NETIO_STATUS WINAPI NotifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback,
                                       PVOID context, BOOLEAN initial, HANDLE* handle) {
  if (family != AF_UNSPEC || callback == nullptr || initial || handle == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  Result<std::unique_ptr<Watch>> watch = Model().WatchRoutes([=](const Prefix& destination) {
    MIB_IPFORWARD_ROW2 row{};
    row.DestinationPrefix.Prefix = Encode(destination.addr());
    row.DestinationPrefix.PrefixLength = static_cast<UINT8>(destination.bits());
    callback(context, &row, MibParameterNotification);
  });
  if (!watch) return ERROR_NOT_FOUND;
  *handle = Register(*std::move(watch));
  return NO_ERROR;
}

NETIO_STATUS WINAPI NotifyUnicastIpAddressChange(ADDRESS_FAMILY family,
                                                 PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                 PVOID context, BOOLEAN initial, HANDLE* handle) {
  if (family != AF_UNSPEC || callback == nullptr || initial || handle == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  Result<std::unique_ptr<Watch>> watch = Model().WatchAddresses([=](Luid luid, Change change) {
    MIB_UNICASTIPADDRESS_ROW row{};
    row.InterfaceLuid.Value = luid;
    callback(context, &row,
             change == Change::kAdded     ? MibAddInstance
             : change == Change::kDeleted ? MibDeleteInstance
                                          : MibParameterNotification);
  });
  if (!watch) return ERROR_NOT_FOUND;
  *handle = Register(*std::move(watch));
  return NO_ERROR;
}

NETIO_STATUS WINAPI CancelMibChangeNotify2(HANDLE handle) {
  std::unique_ptr<Watch> watch;
  State& state = TheState();
  {
    const std::scoped_lock lock(state.mutex);
    const auto found = state.watches.find(handle);
    if (found == state.watches.end()) return ERROR_INVALID_HANDLE;
    watch = std::move(found->second);
    state.watches.erase(found);
  }
  return NO_ERROR;
}

VOID WINAPI FreeMibTable(PVOID memory) {
  State& state = TheState();
  {
    const std::scoped_lock lock(state.mutex);
    // A table that was not handed out, or was freed already, is a fault.
    CHECK(state.tables.erase(memory) == 1);
  }
  std::free(memory);
}

}  // namespace

std::unique_ptr<IpHelper> NewDecodingIpHelper(FakeIpHelper& model) {
  {
    State& state = TheState();
    const std::scoped_lock lock(state.mutex);
    state.model = &model;
  }
  return NewIpHelper({
      .GetIfTable2 = GetIfTable2,
      .GetIfEntry2 = GetIfEntry2,
      .InitializeIpInterfaceEntry = InitializeIpInterfaceEntry,
      .GetIpInterfaceEntry = GetIpInterfaceEntry,
      .SetIpInterfaceEntry = SetIpInterfaceEntry,
      .GetIpForwardTable2 = GetIpForwardTable2,
      .GetIpForwardEntry2 = GetIpForwardEntry2,
      .InitializeIpForwardEntry = InitializeIpForwardEntry,
      .CreateIpForwardEntry2 = CreateIpForwardEntry2,
      .DeleteIpForwardEntry2 = DeleteIpForwardEntry2,
      .GetBestRoute2 = GetBestRoute2,
      .GetUnicastIpAddressTable = GetUnicastIpAddressTable,
      .GetUnicastIpAddressEntry = GetUnicastIpAddressEntry,
      .InitializeUnicastIpAddressEntry = InitializeUnicastIpAddressEntry,
      .CreateUnicastIpAddressEntry = CreateUnicastIpAddressEntry,
      .DeleteUnicastIpAddressEntry = DeleteUnicastIpAddressEntry,
      .GetAdaptersAddresses = GetAdaptersAddresses,
      .ConvertInterfaceLuidToGuid = ConvertInterfaceLuidToGuid,
      .SetInterfaceDnsSettings = SetInterfaceDnsSettings,
      .NotifyRouteChange2 = NotifyRouteChange2,
      .NotifyUnicastIpAddressChange = NotifyUnicastIpAddressChange,
      .CancelMibChangeNotify2 = CancelMibChangeNotify2,
      .FreeMibTable = FreeMibTable,
  });
}

int UnfreedMibTables() {
  State& state = TheState();
  const std::scoped_lock lock(state.mutex);
  return static_cast<int>(state.tables.size());
}

}  // namespace brindlex::os
