#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstddef>
#include <memory>

#include "os/network/ip_helper.h"

namespace brindlex::os {

// The name-server settings of SetInterfaceDnsSettings, which this compiler's headers lack.
struct DnsInterfaceSettings {
  ULONG version;
  ULONG64 flags;
  PWSTR domain;
  PWSTR name_server;
  PWSTR search_list;
  ULONG registration_enabled;
  ULONG register_adapter_name;
  ULONG enable_llmnr;
  ULONG query_adapter_name;
  PWSTR profile_name_server;
};
static_assert(offsetof(DnsInterfaceSettings, flags) == 8);
static_assert(offsetof(DnsInterfaceSettings, name_server) == 24);
static_assert(offsetof(DnsInterfaceSettings, registration_enabled) == 40);
static_assert(offsetof(DnsInterfaceSettings, profile_name_server) == 56);
static_assert(sizeof(DnsInterfaceSettings) == 64);

// The procedures of IP Helper that the binding calls; one that is null fails its own calls.
struct IpHelperProcedures {
  decltype(&::GetIfTable2) GetIfTable2 = nullptr;
  decltype(&::GetIfEntry2) GetIfEntry2 = nullptr;
  decltype(&::InitializeIpInterfaceEntry) InitializeIpInterfaceEntry = nullptr;
  decltype(&::GetIpInterfaceEntry) GetIpInterfaceEntry = nullptr;
  decltype(&::SetIpInterfaceEntry) SetIpInterfaceEntry = nullptr;
  decltype(&::GetIpForwardTable2) GetIpForwardTable2 = nullptr;
  decltype(&::GetIpForwardEntry2) GetIpForwardEntry2 = nullptr;
  decltype(&::InitializeIpForwardEntry) InitializeIpForwardEntry = nullptr;
  decltype(&::CreateIpForwardEntry2) CreateIpForwardEntry2 = nullptr;
  decltype(&::DeleteIpForwardEntry2) DeleteIpForwardEntry2 = nullptr;
  decltype(&::GetBestRoute2) GetBestRoute2 = nullptr;
  decltype(&::GetUnicastIpAddressTable) GetUnicastIpAddressTable = nullptr;
  decltype(&::GetUnicastIpAddressEntry) GetUnicastIpAddressEntry = nullptr;
  decltype(&::InitializeUnicastIpAddressEntry) InitializeUnicastIpAddressEntry = nullptr;
  decltype(&::CreateUnicastIpAddressEntry) CreateUnicastIpAddressEntry = nullptr;
  decltype(&::DeleteUnicastIpAddressEntry) DeleteUnicastIpAddressEntry = nullptr;
  decltype(&::GetAdaptersAddresses) GetAdaptersAddresses = nullptr;
  decltype(&::ConvertInterfaceLuidToGuid) ConvertInterfaceLuidToGuid = nullptr;
  DWORD(WINAPI* SetInterfaceDnsSettings)(GUID, const DnsInterfaceSettings*) = nullptr;
  decltype(&::NotifyRouteChange2) NotifyRouteChange2 = nullptr;
  decltype(&::NotifyUnicastIpAddressChange) NotifyUnicastIpAddressChange = nullptr;
  decltype(&::CancelMibChangeNotify2) CancelMibChangeNotify2 = nullptr;
  decltype(&::FreeMibTable) FreeMibTable = nullptr;
};

// IP Helper over a table of its procedures. Tests give a table of their own, since Wine lacks
// several of them.
std::unique_ptr<IpHelper> NewIpHelper(const IpHelperProcedures& procedures);

}  // namespace brindlex::os
