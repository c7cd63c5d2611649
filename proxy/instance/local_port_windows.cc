#include <winsock2.h>
#include <ws2tcpip.h>

#include "proxy/instance/local_port.h"

namespace brindlex::proxy {

Result<uint16_t> LocalPort(intptr_t socket) {
  sockaddr_storage address{};
  int size = sizeof(address);
  if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Error::System("getsockname", static_cast<uint32_t>(WSAGetLastError()));
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return Error("getsockname: not an internet socket");
}

}  // namespace brindlex::proxy
