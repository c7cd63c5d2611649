/*
 * Walks the adapter list for one that is up, is not loopback and has a unicast address, which
 * counts as being online.
 */
#include <winsock2.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "desktop/service/internal/tunnel/choice.h"

namespace brindlex::tunnel {

bool Online() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs, and the list may grow again before the next
  // try, hence up to three.
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // No data means no addresses at all; other failures leave the answer unknown and count as
  // online.
  if (result == ERROR_NO_DATA) return false;
  if (result != NO_ERROR) return true;

  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    const bool up = adapter->OperStatus == IfOperStatusUp;
    const bool loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (up && !loopback && adapter->FirstUnicastAddress != nullptr) return true;
  }
  return false;
}

}  // namespace brindlex::tunnel
