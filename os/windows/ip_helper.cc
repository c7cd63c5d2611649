// IP Helper on Windows. Every procedure is looked up by name in the system's library, on first
// use, so that one the system lacks fails its own calls and nothing else.

#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "os/errors.h"
#include "os/network/ip_helper.h"
#include "os/windows/ip_helper.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingIpv6 = 1;
constexpr ULONG64 kDnsSettingNameServer = 2;
constexpr ULONG64 kDnsSettingSearchList = 4;

constexpr int kUnicastInterface = 31;  // IP_UNICAST_IF and IPV6_UNICAST_IF

// A procedure of the table, or the failure to find it.
#define IP_HELPER(name) Procedure(procedures_.name, #name)

template <typename F>
Result<F*> Procedure(F* procedure, const char* name) {
  if (procedure == nullptr) return Errorf("{}: the procedure is missing", name);
  return procedure;
}

Result<> Check(DWORD status, std::string_view what) {
  if (status == NO_ERROR) return {};
  return SystemError(status).Wrap(what);
}

ADDRESS_FAMILY FamilyCode(Family family) { return family == Family::kIPv4 ? AF_INET : AF_INET6; }

SOCKADDR_INET ToSockaddr(const IpAddr& addr) {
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

IpAddr FromSockaddr(const SOCKADDR_INET& in) {
  if (in.si_family == AF_INET) {
    return IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&in.Ipv4.sin_addr), 4});
  }
  return IpAddr::FromBytes({reinterpret_cast<const uint8_t*>(&in.Ipv6.sin6_addr), 16});
}

Interface FromRow(const MIB_IF_ROW2& row) {
  return {.luid = row.InterfaceLuid.Value,
          .index = row.InterfaceIndex,
          .name = Narrow(row.Alias),
          .up = row.OperStatus == IfOperStatusUp,
          .loopback = row.Type == IF_TYPE_SOFTWARE_LOOPBACK,
          .point_to_point = row.AccessType == NET_IF_ACCESS_POINT_TO_POINT};
}

DadState FromDad(NL_DAD_STATE state) {
  switch (state) {
    case IpDadStateTentative:
      return DadState::kTentative;
    case IpDadStateDuplicate:
      return DadState::kDuplicate;
    case IpDadStateDeprecated:
      return DadState::kDeprecated;
    case IpDadStatePreferred:
      return DadState::kPreferred;
    default:
      return DadState::kInvalid;
  }
}

// A table of the library's, freed with it.
template <typename T>
struct MibTable {
  const IpHelperProcedures& procedures_;
  T* table = nullptr;
  ~MibTable() {
    if (table == nullptr) return;
    if (const auto free = IP_HELPER(FreeMibTable)) (*free)(table);
  }
};

MIB_IPFORWARD_ROW2 ForwardRow(const IpHelperProcedures& procedures_, const Route& route) {
  MIB_IPFORWARD_ROW2 row{};
  if (const auto initialize = IP_HELPER(InitializeIpForwardEntry)) (*initialize)(&row);
  row.InterfaceLuid.Value = route.luid;
  row.DestinationPrefix.Prefix = ToSockaddr(route.destination.Masked().addr());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(route.destination.bits());
  row.NextHop = ToSockaddr(route.next_hop);
  row.Metric = route.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  return row;
}

// While it lives, the system calls `changed` on its own threads.
class NotificationWatch final : public Watch {
 public:
  NotificationWatch(const IpHelperProcedures& procedures, HANDLE handle)
      : procedures_(procedures), handle_(handle) {}
  // Cancelling waits for a callback that is running.
  ~NotificationWatch() override {
    if (const auto cancel = IP_HELPER(CancelMibChangeNotify2)) (*cancel)(handle_);
  }

 private:
  const IpHelperProcedures& procedures_;
  const HANDLE handle_;
};

class WindowsIpHelper final : public IpHelper {
 public:
  explicit WindowsIpHelper(IpHelperProcedures procedures) : procedures_(procedures) {}

  Result<std::vector<Interface>> Interfaces() override {
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetIfTable2));
    MibTable<MIB_IF_TABLE2> table{procedures_};
    RETURN_IF_ERROR(Check(get(&table.table), "GetIfTable2"));
    std::vector<Interface> interfaces;
    for (ULONG i = 0; i < table.table->NumEntries; ++i) {
      interfaces.push_back(FromRow(table.table->Table[i]));
    }
    return interfaces;
  }

  Result<Interface> GetInterface(Luid luid) override {
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetIfEntry2));
    MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    RETURN_IF_ERROR(Check(get(&row), "GetIfEntry2"));
    return FromRow(row);
  }

  Result<IpInterface> GetIpInterface(Luid luid, Family family) override {
    ASSIGN_OR_RETURN(const MIB_IPINTERFACE_ROW row, ReadIpInterface(luid, family));
    return IpInterface{
        .router_discovery = row.RouterDiscoveryBehavior != RouterDiscoveryDisabled,
        .dad_transmits = row.DadTransmits,
        .managed_address_configuration = row.ManagedAddressConfigurationSupported != 0,
        .other_stateful_configuration = row.OtherStatefulConfigurationSupported != 0,
        .mtu = row.NlMtu,
        .automatic_metric = row.UseAutomaticMetric != 0,
        .metric = row.Metric,
    };
  }

  Result<> SetIpInterface(Luid luid, Family family, const IpInterface& settings) override {
    ASSIGN_OR_RETURN(MIB_IPINTERFACE_ROW row, ReadIpInterface(luid, family));
    ASSIGN_OR_RETURN(const auto set, IP_HELPER(SetIpInterfaceEntry));
    row.RouterDiscoveryBehavior =
        settings.router_discovery ? RouterDiscoveryEnabled : RouterDiscoveryDisabled;
    row.DadTransmits = settings.dad_transmits;
    row.ManagedAddressConfigurationSupported = settings.managed_address_configuration;
    row.OtherStatefulConfigurationSupported = settings.other_stateful_configuration;
    row.NlMtu = settings.mtu;
    row.UseAutomaticMetric = settings.automatic_metric;
    row.Metric = settings.metric;
    // The system refuses an IPv4 row that names a site prefix.
    if (family == Family::kIPv4) row.SitePrefixLength = 0;
    return Check(set(&row), "SetIpInterfaceEntry");
  }

  Result<std::vector<Route>> Routes(Family family) override {
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetIpForwardTable2));
    MibTable<MIB_IPFORWARD_TABLE2> table{procedures_};
    RETURN_IF_ERROR(Check(get(FamilyCode(family), &table.table), "GetIpForwardTable2"));
    std::vector<Route> routes;
    for (ULONG i = 0; i < table.table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table.table->Table[i];
      routes.push_back({.luid = row.InterfaceLuid.Value,
                        .destination = Prefix(FromSockaddr(row.DestinationPrefix.Prefix),
                                              row.DestinationPrefix.PrefixLength),
                        .next_hop = FromSockaddr(row.NextHop),
                        .metric = row.Metric,
                        // Ours are written as network management's, in ForwardRow; whatever
                        // else lies on an interface the system made, for an address (its local
                        // protocol) or otherwise, and it is left to the system.
                        .system = row.Protocol != MIB_IPPROTO_NETMGMT});
    }
    return routes;
  }

  Result<> FindRoute(const Route& route) override {
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetIpForwardEntry2));
    MIB_IPFORWARD_ROW2 row = ForwardRow(procedures_, route);
    return Check(get(&row), "GetIpForwardEntry2");
  }

  Result<> AddRoute(const Route& route) override {
    ASSIGN_OR_RETURN(const auto create, IP_HELPER(CreateIpForwardEntry2));
    const MIB_IPFORWARD_ROW2 row = ForwardRow(procedures_, route);
    return Check(create(&row), "CreateIpForwardEntry2");
  }

  Result<> DeleteRoute(const Route& route) override {
    ASSIGN_OR_RETURN(const auto remove, IP_HELPER(DeleteIpForwardEntry2));
    const MIB_IPFORWARD_ROW2 row = ForwardRow(procedures_, route);
    return Check(remove(&row), "DeleteIpForwardEntry2");
  }

  Result<Luid> BestRoute(const IpAddr& addr) override {
    ASSIGN_OR_RETURN(const auto best, IP_HELPER(GetBestRoute2));
    const SOCKADDR_INET destination = ToSockaddr(addr);
    MIB_IPFORWARD_ROW2 row{};
    SOCKADDR_INET source{};
    RETURN_IF_ERROR(
        Check(best(nullptr, 0, nullptr, &destination, 0, &row, &source), "GetBestRoute2"));
    return row.InterfaceLuid.Value;
  }

  Result<std::vector<UnicastAddress>> Addresses(Family family) override {
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetUnicastIpAddressTable));
    MibTable<MIB_UNICASTIPADDRESS_TABLE> table{procedures_};
    RETURN_IF_ERROR(Check(get(FamilyCode(family), &table.table), "GetUnicastIpAddressTable"));
    std::vector<UnicastAddress> addresses;
    for (ULONG i = 0; i < table.table->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = table.table->Table[i];
      addresses.push_back({.luid = row.InterfaceLuid.Value,
                           .prefix = Prefix(FromSockaddr(row.Address), row.OnLinkPrefixLength),
                           .state = FromDad(row.DadState)});
    }
    return addresses;
  }

  Result<UnicastAddress> GetAddress(Luid luid, const IpAddr& addr) override {
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetUnicastIpAddressEntry));
    MIB_UNICASTIPADDRESS_ROW row{};
    row.InterfaceLuid.Value = luid;
    row.Address = ToSockaddr(addr);
    RETURN_IF_ERROR(Check(get(&row), "GetUnicastIpAddressEntry"));
    return UnicastAddress{.luid = luid,
                          .prefix = Prefix(addr, row.OnLinkPrefixLength),
                          .state = FromDad(row.DadState)};
  }

  Result<> AddAddress(Luid luid, const Prefix& prefix) override {
    ASSIGN_OR_RETURN(const auto initialize, IP_HELPER(InitializeUnicastIpAddressEntry));
    ASSIGN_OR_RETURN(const auto create, IP_HELPER(CreateUnicastIpAddressEntry));
    MIB_UNICASTIPADDRESS_ROW row{};
    initialize(&row);
    row.InterfaceLuid.Value = luid;
    row.Address = ToSockaddr(prefix.addr());
    row.OnLinkPrefixLength = static_cast<UINT8>(prefix.bits());
    row.DadState = IpDadStatePreferred;
    return Check(create(&row), "CreateUnicastIpAddressEntry");
  }

  Result<> DeleteAddress(Luid luid, const Prefix& prefix) override {
    ASSIGN_OR_RETURN(const auto remove, IP_HELPER(DeleteUnicastIpAddressEntry));
    MIB_UNICASTIPADDRESS_ROW row{};
    row.InterfaceLuid.Value = luid;
    row.Address = ToSockaddr(prefix.addr());
    row.OnLinkPrefixLength = static_cast<UINT8>(prefix.bits());
    return Check(remove(&row), "DeleteUnicastIpAddressEntry");
  }

  Result<std::vector<IpAddr>> NameServers(Luid luid) override {
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetAdaptersAddresses));
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_UNICAST;
    std::vector<uint8_t> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buffer.resize(size);
      status = get(AF_UNSPEC, flags, nullptr,
                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    RETURN_IF_ERROR(Check(status, "GetAdaptersAddresses"));
    std::vector<IpAddr> servers;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
      if (adapter->Luid.Value != luid) continue;
      for (auto* server = adapter->FirstDnsServerAddress; server != nullptr;
           server = server->Next) {
        servers.push_back(
            FromSockaddr(*reinterpret_cast<const SOCKADDR_INET*>(server->Address.lpSockaddr)));
      }
    }
    return servers;
  }

  Result<> SetNameServers(Luid luid, Family family, std::span<const IpAddr> servers) override {
    ASSIGN_OR_RETURN(const auto to_guid, IP_HELPER(ConvertInterfaceLuidToGuid));
    ASSIGN_OR_RETURN(const auto set, IP_HELPER(SetInterfaceDnsSettings));
    NET_LUID net_luid{};
    net_luid.Value = luid;
    GUID guid{};
    RETURN_IF_ERROR(Check(to_guid(&net_luid, &guid), "ConvertInterfaceLuidToGuid"));

    std::string list;
    for (const IpAddr& server : servers) list += (list.empty() ? "" : ",") + server.String();
    std::wstring name_server = Wide(list);
    std::wstring search_list;
    DnsInterfaceSettings settings{};
    settings.version = kDnsSettingsVersion1;
    settings.flags = kDnsSettingNameServer | kDnsSettingSearchList |
                     (family == Family::kIPv6 ? kDnsSettingIpv6 : 0);
    settings.name_server = name_server.data();
    settings.search_list = search_list.data();
    return Check(set(guid, &settings), "SetInterfaceDnsSettings");
  }

  Result<std::unique_ptr<Watch>> WatchRoutes(RouteChanged changed) override {
    ASSIGN_OR_RETURN(const auto notify, IP_HELPER(NotifyRouteChange2));
    auto context = std::make_unique<RouteChanged>(std::move(changed));
    HANDLE handle = nullptr;
    RETURN_IF_ERROR(
        Check(notify(AF_UNSPEC, &OnRoute, context.get(), FALSE, &handle), "NotifyRouteChange2"));
    return std::make_unique<OwningWatch<RouteChanged>>(procedures_, handle, std::move(context));
  }

  Result<std::unique_ptr<Watch>> WatchAddresses(AddressChanged changed) override {
    ASSIGN_OR_RETURN(const auto notify, IP_HELPER(NotifyUnicastIpAddressChange));
    auto context = std::make_unique<AddressChanged>(std::move(changed));
    HANDLE handle = nullptr;
    RETURN_IF_ERROR(Check(notify(AF_UNSPEC, &OnAddress, context.get(), FALSE, &handle),
                          "NotifyUnicastIpAddressChange"));
    return std::make_unique<OwningWatch<AddressChanged>>(procedures_, handle, std::move(context));
  }

  Result<> BindToInterface(intptr_t socket, Family family, uint32_t index) override {
    // IPv4 takes the index in network order, IPv6 in host order.
    const DWORD value = family == Family::kIPv4 ? htonl(index) : index;
    const int level = family == Family::kIPv4 ? IPPROTO_IP : IPPROTO_IPV6;
    if (setsockopt(static_cast<SOCKET>(socket), level, kUnicastInterface,
                   reinterpret_cast<const char*>(&value), sizeof(value)) != 0) {
      return SystemError(static_cast<uint32_t>(WSAGetLastError())).Wrap("setsockopt");
    }
    return {};
  }

 private:
  const IpHelperProcedures procedures_;

  // The watch, and then the function it calls.
  template <typename F>
  class OwningWatch final : public Watch {
   public:
    OwningWatch(const IpHelperProcedures& procedures, HANDLE handle, std::unique_ptr<F> function)
        : function_(std::move(function)), watch_(procedures, handle) {}

   private:
    std::unique_ptr<F> function_;
    NotificationWatch watch_;  // destroyed first, so no call outlives the function
  };

  static void WINAPI OnRoute(void* context, MIB_IPFORWARD_ROW2* row, MIB_NOTIFICATION_TYPE) {
    if (row == nullptr) return;
    (*static_cast<RouteChanged*>(context))(
        Prefix(FromSockaddr(row->DestinationPrefix.Prefix), row->DestinationPrefix.PrefixLength));
  }

  static void WINAPI OnAddress(void* context, MIB_UNICASTIPADDRESS_ROW* row,
                               MIB_NOTIFICATION_TYPE type) {
    if (row == nullptr) return;
    const Change change = type == MibAddInstance      ? Change::kAdded
                          : type == MibDeleteInstance ? Change::kDeleted
                                                      : Change::kModified;
    (*static_cast<AddressChanged*>(context))(row->InterfaceLuid.Value, change);
  }

  Result<MIB_IPINTERFACE_ROW> ReadIpInterface(Luid luid, Family family) {
    ASSIGN_OR_RETURN(const auto initialize, IP_HELPER(InitializeIpInterfaceEntry));
    ASSIGN_OR_RETURN(const auto get, IP_HELPER(GetIpInterfaceEntry));
    MIB_IPINTERFACE_ROW row{};
    initialize(&row);
    row.Family = FamilyCode(family);
    row.InterfaceLuid.Value = luid;
    RETURN_IF_ERROR(Check(get(&row), "GetIpInterfaceEntry"));
    return row;
  }
};

template <typename F>
void Find(HMODULE library, const char* name, F*& procedure) {
  procedure = library == nullptr
                  ? nullptr
                  : reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

IpHelperProcedures SystemProcedures() {
  // From the system folder only, and never unloaded.
  const HMODULE library = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  IpHelperProcedures p;
#define FIND(name) Find(library, #name, p.name)
  FIND(GetIfTable2);
  FIND(GetIfEntry2);
  FIND(InitializeIpInterfaceEntry);
  FIND(GetIpInterfaceEntry);
  FIND(SetIpInterfaceEntry);
  FIND(GetIpForwardTable2);
  FIND(GetIpForwardEntry2);
  FIND(InitializeIpForwardEntry);
  FIND(CreateIpForwardEntry2);
  FIND(DeleteIpForwardEntry2);
  FIND(GetBestRoute2);
  FIND(GetUnicastIpAddressTable);
  FIND(GetUnicastIpAddressEntry);
  FIND(InitializeUnicastIpAddressEntry);
  FIND(CreateUnicastIpAddressEntry);
  FIND(DeleteUnicastIpAddressEntry);
  FIND(GetAdaptersAddresses);
  FIND(ConvertInterfaceLuidToGuid);
  FIND(SetInterfaceDnsSettings);
  FIND(NotifyRouteChange2);
  FIND(NotifyUnicastIpAddressChange);
  FIND(CancelMibChangeNotify2);
  FIND(FreeMibTable);
#undef FIND
  return p;
}

}  // namespace

std::unique_ptr<IpHelper> NewIpHelper(const IpHelperProcedures& procedures) {
  return std::make_unique<WindowsIpHelper>(procedures);
}

IpHelper& IpHelper::System() {
  static const std::unique_ptr<IpHelper> helper = NewIpHelper(SystemProcedures());
  return *helper;
}

}  // namespace brindlex::os
