#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "proxy/instance/local_port.h"

namespace brindlex::proxy {

Result<uint16_t> LocalPort(intptr_t socket) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Error::System("getsockname", static_cast<uint32_t>(errno));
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
