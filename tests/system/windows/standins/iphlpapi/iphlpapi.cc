// The procedures of IP Helper that Wine 8 lacks or only pretends to have, for a Wine prefix whose
// IP Helper is this library: every other export is Wine's own, from its library installed as
// wineiphlpapi.dll, which reads the Linux host's interfaces, addresses and routes. The writes go to
// the lab's relay, which makes them on that host with `ip`; an interface there is named by its
// alias here. What Linux has no place for (an interface's metric, router discovery and the like) is
// kept here, per process.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "os/windows/ip_helper.h"
#include "os/windows/win32.h"
#include "tests/system/windows/standins/iphlpapi/wine.h"
#include "tests/system/windows/standins/relay/relay.h"

namespace {

using brindlex::lab::AskRelay;
using brindlex::lab::RelayAnswer;
using brindlex::lab::TheWine;
using brindlex::os::DnsInterfaceSettings;

// All ones stands for "not given" in the metric and MTU that the Initialize calls fill in, which
// the Create and Set calls here then recognise; in a lifetime it means without end.
constexpr ULONG kInfinite = 0xFFFFFFFF;
// Bits of DnsInterfaceSettings::flags: kDnsIpv6 picks the family that the call is about, and
// without kDnsNameServer the name_server field is ignored.
constexpr ULONG64 kDnsIpv6 = 1;
constexpr ULONG64 kDnsNameServer = 2;

// The Linux name of the interface, which Wine gives as its alias; empty if there is none.
std::string NameOf(const NET_LUID& luid) {
  wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
  if (TheWine().ConvertInterfaceLuidToAlias(&luid, alias, std::size(alias)) != NO_ERROR) return "";
  return brindlex::os::Narrow(alias);
}

// Any family but AF_INET is read as IPv6, so a caller that takes rows from outside checks the
// family first. Port and scope are not in the text, so two addresses that differ only there
// compare as equal in SameRoute.
std::string Text(const SOCKADDR_INET& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.si_family == AF_INET) {
    inet_ntop(AF_INET, &address.Ipv4.sin_addr, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &address.Ipv6.sin6_addr, text, sizeof(text));
  }
  return text;
}

// An address of neither family counts as unspecified too, so a next hop left zeroed by
// LabInitializeIpForwardEntry means an on-link route.
bool Unspecified(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) return address.Ipv4.sin_addr.s_addr == 0;
  if (address.si_family != AF_INET6) return true;
  return IN6_IS_ADDR_UNSPECIFIED(&address.Ipv6.sin6_addr);
}

const char* FamilyFlag(ADDRESS_FAMILY family) { return family == AF_INET6 ? "-6" : "-4"; }

// The relay's answer as IP Helper's result.
DWORD Ask(const std::string& command) {
  // A relay that could not be asked is a general failure, kept apart from a command that it ran
  // and refused, which ends as ERROR_INVALID_PARAMETER below.
  const brindlex::Result<RelayAnswer> answer = AskRelay(command);
  if (!answer) return ERROR_GEN_FAILURE;
  switch (answer->kind) {
    case RelayAnswer::Kind::kOk:
      return NO_ERROR;
    case RelayAnswer::Kind::kExists:
      return ERROR_OBJECT_ALREADY_EXISTS;
    case RelayAnswer::Kind::kMissing:
      return ERROR_NOT_FOUND;
    case RelayAnswer::Kind::kError:
      break;
  }
  return ERROR_INVALID_PARAMETER;
}

// What SetIpInterfaceEntry and SetInterfaceDnsSettings were given, by interface and family.
struct Interfaces {
  // Guards both maps. The key is the LUID's value with the family, so the IPv4 and IPv6 settings
  // of one interface are kept apart.
  std::mutex mutex;
  std::map<std::pair<ULONG64, ADDRESS_FAMILY>, MIB_IPINTERFACE_ROW> rows;
  std::map<std::pair<ULONG64, ADDRESS_FAMILY>, std::vector<SOCKADDR_INET>> name_servers;
};

// Room for one name server in a list of GetAdaptersAddresses.
constexpr size_t kServerRoom = 64;
// Each server takes one slot of fixed size: the list entry, then its socket address. On 64-bit
// Windows that is 32 + 28 = 60 bytes of the 64. LabGetAdaptersAddresses both sizes the buffer and
// steps through it by this, so a larger entry must fail to compile.
static_assert(sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS) + sizeof(SOCKADDR_IN6) <= kServerRoom);

Interfaces& TheInterfaces() {
  static Interfaces interfaces;
  return interfaces;
}

// The order of the arguments matters: `a` is a row of the table and `b` is what the caller looks
// for. An unspecified next hop in `b` matches any in `a`, but not the reverse. Metrics are not
// compared.
bool SameRoute(const MIB_IPFORWARD_ROW2& a, const MIB_IPFORWARD_ROW2& b) {
  return a.InterfaceLuid.Value == b.InterfaceLuid.Value &&
         a.DestinationPrefix.PrefixLength == b.DestinationPrefix.PrefixLength &&
         Text(a.DestinationPrefix.Prefix) == Text(b.DestinationPrefix.Prefix) &&
         (Unspecified(b.NextHop) || Text(a.NextHop) == Text(b.NextHop));
}

// Whether the first `bits` of the two addresses, of one family, agree.
bool SamePrefix(const SOCKADDR_INET& a, const SOCKADDR_INET& b, unsigned bits) {
  // Both addresses lie in network order, highest byte first, so comparing bytes from the front
  // compares prefix bits. With `bits` 0 nothing is compared and the answer is true, which is how a
  // default route matches every destination.
  const auto* x = reinterpret_cast<const uint8_t*>(
      a.si_family == AF_INET ? static_cast<const void*>(&a.Ipv4.sin_addr) : &a.Ipv6.sin6_addr);
  const auto* y = reinterpret_cast<const uint8_t*>(
      b.si_family == AF_INET ? static_cast<const void*>(&b.Ipv4.sin_addr) : &b.Ipv6.sin6_addr);
  for (unsigned i = 0; i < bits / 8; ++i) {
    if (x[i] != y[i]) return false;
  }
  const unsigned rest = bits % 8;
  // Must come before the last comparison: for a full IPv4 prefix of 32 bits, x[bits / 8] would be
  // x[4], past the end of the address.
  if (rest == 0) return true;
  // Keeps the high bits of the byte that the prefix ends in. For a /20, two whole bytes are
  // compared above, rest is 4 and the mask is 0xF0, so only the upper half of the third byte
  // counts.
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (x[bits / 8] & mask) == (y[bits / 8] & mask);
}

// The words start with the family flag and a space, three characters, and the callers rely on that
// when they insert "route add " or "route del " at position 3. A change to the start of this
// string must change them too.
std::string RouteWords(const MIB_IPFORWARD_ROW2& row, const std::string& name) {
  std::string words = std::string(FamilyFlag(row.DestinationPrefix.Prefix.si_family)) + " " +
                      Text(row.DestinationPrefix.Prefix) + "/" +
                      std::to_string(row.DestinationPrefix.PrefixLength) + " dev " + name;
  if (!Unspecified(row.NextHop)) words += " via " + Text(row.NextHop);
  return words;
}

}  // namespace

extern "C" {

// Wine answers that it is not supported. The best route is the longest prefix that holds the
// destination, then the least metric, as the host's own choice among its main table's routes.
DWORD WINAPI LabGetBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* /*source*/,
                              const SOCKADDR_INET* destination, ULONG /*options*/,
                              MIB_IPFORWARD_ROW2* best, SOCKADDR_INET* best_source) {
  if (destination == nullptr || best == nullptr || best_source == nullptr ||
      (destination->si_family != AF_INET && destination->si_family != AF_INET6)) {
    return ERROR_INVALID_PARAMETER;
  }
  const ADDRESS_FAMILY family = destination->si_family;
  MIB_IPFORWARD_TABLE2* routes = nullptr;
  if (const DWORD got = TheWine().GetIpForwardTable2(family, &routes); got != NO_ERROR) return got;
  const MIB_IPFORWARD_ROW2* chosen = nullptr;
  for (ULONG i = 0; i < routes->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = routes->Table[i];
    // A null or zero LUID and a zero index each mean any interface; if both are given, a route
    // must satisfy both.
    if (luid != nullptr && luid->Value != 0 && row.InterfaceLuid.Value != luid->Value) continue;
    if (index != 0 && row.InterfaceIndex != index) continue;
    if (!SamePrefix(row.DestinationPrefix.Prefix, *destination, row.DestinationPrefix.PrefixLength))
      continue;
    if (chosen == nullptr ||
        row.DestinationPrefix.PrefixLength > chosen->DestinationPrefix.PrefixLength ||
        (row.DestinationPrefix.PrefixLength == chosen->DestinationPrefix.PrefixLength &&
         row.Metric < chosen->Metric)) {
      chosen = &row;
    }
  }
  // `chosen` points into Wine's table, so the row is copied out before the table is freed;
  // afterwards the pointer is only tested for null.
  if (chosen != nullptr) *best = *chosen;
  TheWine().FreeMibTable(routes);
  if (chosen == nullptr) return ERROR_NETWORK_UNREACHABLE;

  // The source is an address of the route's interface; for IPv6 not a link-local one if it has
  // another.
  *best_source = SOCKADDR_INET{};
  // If the interface has no address of this family, or the table can't be read, the caller still
  // gets NO_ERROR, with the unspecified address as source.
  best_source->si_family = family;
  MIB_UNICASTIPADDRESS_TABLE* addresses = nullptr;
  if (TheWine().GetUnicastIpAddressTable(family, &addresses) == NO_ERROR) {
    bool found = false;
    for (ULONG i = 0; i < addresses->NumEntries; ++i) {
      const MIB_UNICASTIPADDRESS_ROW& row = addresses->Table[i];
      if (row.InterfaceLuid.Value != best->InterfaceLuid.Value) continue;
      const bool local = family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&row.Address.Ipv6.sin6_addr);
      // The first address is taken whatever it is, and a later one replaces it only if it is not
      // link-local. With fe80::1, fe80::2 and 2001:db8::5 in that order, the first is kept over
      // the second and the third ends the search. For IPv4 the first address wins at once.
      if (!found || !local) *best_source = row.Address;
      found = true;
      if (!local) break;
    }
    TheWine().FreeMibTable(addresses);
  }
  return NO_ERROR;
}

void WINAPI LabInitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  *row = MIB_IPINTERFACE_ROW{};
  row->UseAutomaticMetric = TRUE;
  row->RouterDiscoveryBehavior = RouterDiscoveryUnchanged;
  // LabSetIpInterfaceEntry refuses an IPv4 row with this value, so a caller that starts from here
  // must set the field to 0 for IPv4.
  row->SitePrefixLength = kInfinite;
  row->Metric = kInfinite;
  row->NlMtu = kInfinite;
  row->DadTransmits = kInfinite;
}

DWORD WINAPI LabGetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  if (row == nullptr || (row->Family != AF_INET && row->Family != AF_INET6)) {
    return ERROR_INVALID_PARAMETER;
  }
  // The interface is found by its LUID alone; the caller's InterfaceIndex is not read, and is
  // filled in at the end.
  MIB_IF_ROW2 adapter{};
  adapter.InterfaceLuid = row->InterfaceLuid;
  if (TheWine().GetIfEntry2(&adapter) != NO_ERROR) return ERROR_NOT_FOUND;

  Interfaces& interfaces = TheInterfaces();
  const std::scoped_lock lock(interfaces.mutex);
  const auto set = interfaces.rows.find({row->InterfaceLuid.Value, row->Family});
  if (set != interfaces.rows.end()) {
    *row = set->second;
  } else {
    // The row is both question and answer, so the family is saved before the row is cleared.
    const ADDRESS_FAMILY family = row->Family;
    *row = MIB_IPINTERFACE_ROW{};
    row->Family = family;
    row->InterfaceLuid = adapter.InterfaceLuid;
    row->UseAutomaticMetric = TRUE;
    row->RouterDiscoveryBehavior = RouterDiscoveryEnabled;
    row->DadTransmits = family == AF_INET6 ? 1 : 0;
    // The 0 for IPv4 lets a row that was read here be passed back to LabSetIpInterfaceEntry
    // unchanged.
    row->SitePrefixLength = family == AF_INET6 ? 64 : 0;
    row->Metric = 25;
  }
  // These come from the adapter each time, even over a remembered row, so the MTU read back is the
  // current one and not the kInfinite or 0 that a caller may have stored.
  row->InterfaceIndex = adapter.InterfaceIndex;
  row->NlMtu = adapter.Mtu;
  row->Connected = adapter.MediaConnectState == MediaConnectStateConnected;
  return NO_ERROR;
}

DWORD WINAPI LabSetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  if (row == nullptr || (row->Family != AF_INET && row->Family != AF_INET6)) {
    return ERROR_INVALID_PARAMETER;
  }
  // As the system does: an IPv4 row may name no site prefix.
  if (row->Family == AF_INET && row->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
  const std::string name = NameOf(row->InterfaceLuid);
  if (name.empty()) return ERROR_NOT_FOUND;
  // Both 0 and kInfinite leave the host's MTU alone. The relay is asked before the row is stored,
  // so a refused MTU leaves the remembered settings as they were.
  if (row->NlMtu != 0 && row->NlMtu != kInfinite) {
    if (const DWORD set = Ask("ip link set dev " + name + " mtu " + std::to_string(row->NlMtu));
        set != NO_ERROR) {
      return set;
    }
  }
  Interfaces& interfaces = TheInterfaces();
  const std::scoped_lock lock(interfaces.mutex);
  interfaces.rows[{row->InterfaceLuid.Value, row->Family}] = *row;
  return NO_ERROR;
}

void WINAPI LabInitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) {
  *row = MIB_IPFORWARD_ROW2{};
  row->ValidLifetime = kInfinite;
  row->PreferredLifetime = kInfinite;
  // Means no metric was given; LabCreateIpForwardEntry2 turns it into the best one.
  row->Metric = kInfinite;
  row->Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  row->Loopback = TRUE;
  row->AutoconfigureAddress = TRUE;
  row->Immortal = TRUE;
  row->Origin = NlroManual;
}

DWORD WINAPI LabGetIpForwardEntry2(MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  MIB_IPFORWARD_TABLE2* table = nullptr;
  const DWORD got = TheWine().GetIpForwardTable2(row->DestinationPrefix.Prefix.si_family, &table);
  if (got != NO_ERROR) return got;
  DWORD result = ERROR_NOT_FOUND;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    // The caller's interface LUID, prefix and, if specified, next hop select the route. If several
    // rows match, such as two that differ only in metric, the first in the table is returned.
    if (SameRoute(table->Table[i], *row)) {
      *row = table->Table[i];
      result = NO_ERROR;
      break;
    }
  }
  TheWine().FreeMibTable(table);
  return result;
}

DWORD WINAPI LabCreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string name = NameOf(row->InterfaceLuid);
  if (name.empty()) return ERROR_NOT_FOUND;
  // An unset metric becomes 0 for IPv4, and 1 for IPv6 after the next step.
  ULONG metric = row->Metric == kInfinite ? 0 : row->Metric;
  // To Linux, an IPv6 route's metric 0 means its default of 1024; its best is 1.
  if (row->DestinationPrefix.Prefix.si_family == AF_INET6) metric = std::max(metric, 1UL);
  // The insertion puts the verb after the family flag, giving for example "ip -6 route add
  // 2001:db8::/32 dev eth0 metric 1".
  return Ask("ip " + RouteWords(*row, name).insert(3, "route add ") + " metric " +
             std::to_string(metric));
}

DWORD WINAPI LabDeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const std::string name = NameOf(row->InterfaceLuid);
  if (name.empty()) return ERROR_NOT_FOUND;
  // The row's metric is not sent, so it plays no part in which route is deleted.
  return Ask("ip " + RouteWords(*row, name).insert(3, "route del "));
}

void WINAPI LabInitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) {
  *row = MIB_UNICASTIPADDRESS_ROW{};
  row->PrefixOrigin = IpPrefixOriginManual;
  row->SuffixOrigin = IpSuffixOriginManual;
  row->ValidLifetime = kInfinite;
  row->PreferredLifetime = kInfinite;
  // An impossible length that marks the field as unset: LabCreateUnicastIpAddressEntry refuses it,
  // since 255 is over 128, while LabDeleteUnicastIpAddressEntry leaves the length out of its
  // command.
  row->OnLinkPrefixLength = 0xFF;
  row->DadState = IpDadStateInvalid;
}

DWORD WINAPI LabCreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const ADDRESS_FAMILY family = row->Address.si_family;
  const UINT8 bits = row->OnLinkPrefixLength;
  if ((family != AF_INET && family != AF_INET6) || bits > (family == AF_INET ? 32 : 128)) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string name = NameOf(row->InterfaceLuid);
  if (name.empty()) return ERROR_NOT_FOUND;
  // An address that is asked for as preferred needs no duplicate detection.
  const bool nodad = family == AF_INET6 && row->DadState == IpDadStatePreferred;
  return Ask(std::string("ip ") + FamilyFlag(family) + " addr add " + Text(row->Address) + "/" +
             std::to_string(bits) + " dev " + name + (nodad ? " nodad" : ""));
}

DWORD WINAPI LabDeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (row == nullptr) return ERROR_INVALID_PARAMETER;
  const ADDRESS_FAMILY family = row->Address.si_family;
  if (family != AF_INET && family != AF_INET6) return ERROR_INVALID_PARAMETER;
  const std::string name = NameOf(row->InterfaceLuid);
  if (name.empty()) return ERROR_NOT_FOUND;
  std::string words = std::string("ip ") + FamilyFlag(family) + " addr del " + Text(row->Address);
  if (row->OnLinkPrefixLength <= 128) words += "/" + std::to_string(row->OnLinkPrefixLength);
  return Ask(words + " dev " + name);
}

// Wine gives every adapter the host's name servers, all of them; an adapter that was given its own
// here has those instead, as on the system. They follow Wine's part of the caller's buffer.
DWORD WINAPI LabGetAdaptersAddresses(ULONG family, ULONG flags, void* reserved,
                                     IP_ADAPTER_ADDRESSES* adapters, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // Working on a copy keeps the lock from being held during Wine's call, and makes the servers
  // counted here the same ones that are written below, even if another thread sets new ones
  // meanwhile.
  std::map<std::pair<ULONG64, ADDRESS_FAMILY>, std::vector<SOCKADDR_INET>> servers;
  {
    Interfaces& interfaces = TheInterfaces();
    const std::scoped_lock lock(interfaces.mutex);
    servers = interfaces.name_servers;
  }
  // Counts the servers of all interfaces and both families, though some may not be listed in the
  // end, so the reserved room is an upper bound.
  size_t count = 0;
  for (const auto& [key, list] : servers) count += list.size();
  if ((flags & GAA_FLAG_SKIP_DNS_SERVER) != 0 || servers.empty()) {
    return TheWine().GetAdaptersAddresses(family, flags, reserved, adapters, size);
  }

  const ULONG extra = static_cast<ULONG>(count * kServerRoom);
  // The last `extra` bytes are held back from Wine. With three servers that is 192, so of a 15000
  // byte buffer Wine is told of 14808. A buffer no larger than `extra` is passed as null with size
  // 0, so that Wine only reports what it needs.
  ULONG wine = *size > extra ? *size - extra : 0;
  const DWORD got = TheWine().GetAdaptersAddresses(family, flags, reserved,
                                                   wine == 0 ? nullptr : adapters, &wine);
  // Wine's need plus the room held back: if it asks for 5000 and `extra` is 192, the caller is
  // told 5192.
  if (got == ERROR_BUFFER_OVERFLOW) *size = wine + extra;
  if (got != NO_ERROR) return got;

  // The first slot, just past the part of the buffer that Wine was told of.
  auto* room = reinterpret_cast<uint8_t*>(adapters) + (*size - extra);
  for (IP_ADAPTER_ADDRESSES* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
    IP_ADAPTER_DNS_SERVER_ADDRESS* first = nullptr;
    // Points at the link to fill next: first the head, then the Next field of the entry last
    // written, so the first entry needs no special case.
    IP_ADAPTER_DNS_SERVER_ADDRESS** next = &first;
    bool own = false;
    for (const ADDRESS_FAMILY of : {AF_INET, AF_INET6}) {
      const auto found = servers.find({adapter->Luid.Value, of});
      if (found == servers.end()) continue;
      // Set before the family filter, so an adapter with its own servers in just the other family
      // gets an empty list and not the host's servers. Servers set for one family replace Wine's
      // whole list for the adapter.
      own = true;
      if (family != AF_UNSPEC && family != of) continue;
      for (const SOCKADDR_INET& server : found->second) {
        auto* entry = reinterpret_cast<IP_ADAPTER_DNS_SERVER_ADDRESS*>(room);
        // The address sits right behind its entry in the same slot, so the whole list lives in the
        // caller's buffer and needs no freeing of its own.
        auto* address = reinterpret_cast<SOCKADDR_INET*>(entry + 1);
        *entry = IP_ADAPTER_DNS_SERVER_ADDRESS{};
        entry->Length = sizeof(*entry);
        *address = server;
        entry->Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(address);
        entry->Address.iSockaddrLength =
            of == AF_INET ? sizeof(SOCKADDR_IN) : static_cast<INT>(sizeof(SOCKADDR_IN6));
        *next = entry;
        next = &entry->Next;
        room += kServerRoom;
      }
    }
    if (own) adapter->FirstDnsServerAddress = first;
  }
  return NO_ERROR;
}

// Only the name servers are taken; the search list and the rest have no place on the host.
DWORD WINAPI LabSetInterfaceDnsSettings(GUID guid, const DnsInterfaceSettings* settings) {
  if (settings == nullptr || settings->version != 1) return ERROR_INVALID_PARAMETER;
  NET_LUID luid{};
  if (TheWine().ConvertInterfaceGuidToLuid(&guid, &luid) != NO_ERROR) return ERROR_NOT_FOUND;
  const std::string name = NameOf(luid);
  if (name.empty()) return ERROR_NOT_FOUND;
  // Settings without name servers succeed and change nothing, but only once the interface is known
  // to exist.
  if ((settings->flags & kDnsNameServer) == 0) return NO_ERROR;

  const ADDRESS_FAMILY family = (settings->flags & kDnsIpv6) != 0 ? AF_INET6 : AF_INET;
  // The command's words and the list to remember are built side by side, and nothing is sent until
  // every address has parsed, so one bad address leaves both the host and the memory unchanged.
  std::string words;
  std::vector<SOCKADDR_INET> servers;
  const std::string list =
      settings->name_server == nullptr ? "" : brindlex::os::Narrow(settings->name_server);
  for (const std::string_view server : brindlex::Split(list, ",")) {
    if (server.empty()) continue;
    SOCKADDR_INET address{};
    address.si_family = family;
    void* bytes = family == AF_INET ? static_cast<void*>(&address.Ipv4.sin_addr)
                                    : static_cast<void*>(&address.Ipv6.sin6_addr);
    // Accepts only the family chosen by the flags, so an IPv6 address in an IPv4 list is refused.
    if (inet_pton(family, std::string(server).c_str(), bytes) != 1) return ERROR_INVALID_PARAMETER;
    servers.push_back(address);
    words += " " + std::string(server);
  }
  const DWORD set = Ask("dns " + name + (family == AF_INET ? "/4" : "/6") + words);
  if (set != NO_ERROR) return set;
  Interfaces& interfaces = TheInterfaces();
  const std::scoped_lock lock(interfaces.mutex);
  if (servers.empty()) {
    // The entry must go, not stay with an empty list: LabGetAdaptersAddresses takes any entry,
    // even an empty one, as the adapter's own setting and would hide Wine's servers.
    interfaces.name_servers.erase({luid.Value, family});
  } else {
    interfaces.name_servers[{luid.Value, family}] = std::move(servers);
  }
  return NO_ERROR;
}

}  // extern "C"
