#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

namespace brindlex::lab {

// Wine's own IP Helper, installed beside this library as wineiphlpapi.dll: the procedures that
// this library's own call.
struct Wine {
  decltype(&::GetIfEntry2) GetIfEntry2 = nullptr;
  decltype(&::GetUnicastIpAddressTable) GetUnicastIpAddressTable = nullptr;
  decltype(&::GetAdaptersAddresses) GetAdaptersAddresses = nullptr;
  decltype(&::GetIpForwardTable2) GetIpForwardTable2 = nullptr;
  decltype(&::ConvertInterfaceLuidToAlias) ConvertInterfaceLuidToAlias = nullptr;
  decltype(&::ConvertInterfaceGuidToLuid) ConvertInterfaceGuidToLuid = nullptr;
  decltype(&::CancelMibChangeNotify2) CancelMibChangeNotify2 = nullptr;
  decltype(&::FreeMibTable) FreeMibTable = nullptr;
};

// Found on first use; a procedure that is missing stops the process.
const Wine& TheWine();

}  // namespace brindlex::lab
