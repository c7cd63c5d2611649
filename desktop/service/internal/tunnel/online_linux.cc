/*
 * Tells whether the machine has some interface that is up, is not loopback and carries an IPv4 or
 * IPv6 address.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include "desktop/service/internal/tunnel/choice.h"

namespace brindlex::tunnel {

bool Online() {
  ifaddrs* list = nullptr;
  // An unreadable list counts as online, so a failed query is not taken for a missing network.
  if (getifaddrs(&list) != 0) return true;
  bool online = false;
  for (const ifaddrs* entry = list; entry != nullptr && !online; entry = entry->ifa_next) {
    const bool up = (entry->ifa_flags & IFF_UP) != 0;
    const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const bool addressed = entry->ifa_addr != nullptr && (entry->ifa_addr->sa_family == AF_INET ||
                                                          entry->ifa_addr->sa_family == AF_INET6);
    online = up && !loopback && addressed;
  }
  freeifaddrs(list);
  return online;
}

}  // namespace brindlex::tunnel
