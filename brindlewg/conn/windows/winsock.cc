#include "brindlewg/conn/windows/winsock.h"

#include "brindlewg/conn/socket_address.h"
#include "os/errors.h"

namespace brindlex::conn {
namespace {

constexpr int kUnicastInterfaceOption = 31;  // IP_UNICAST_IF and IPV6_UNICAST_IF

}  // namespace

Error SocketError(std::string_view call, int code) {
  return os::SystemError(static_cast<uint32_t>(code)).Wrap(call);
}

bool IsAboutOneDatagram(int code) {
  return code == WSAEMSGSIZE || code == WSAECONNRESET || code == WSAENETRESET;
}

SocketAddress::SocketAddress(Family family, const Endpoint& endpoint) {
  if (family == Family::kIPv4) {
    storage.Ipv4 = {.sin_family = AF_INET};
    StoreEndpoint(endpoint, storage.Ipv4);
  } else {
    storage.Ipv6 = {.sin6_family = AF_INET6};
    StoreEndpoint(endpoint, storage.Ipv6);
  }
}

Endpoint SocketAddress::ToEndpoint() const {
  return storage.si_family == AF_INET ? LoadEndpoint(storage.Ipv4) : LoadEndpoint(storage.Ipv6);
}

Result<std::unique_ptr<Winsock>> Winsock::Create(Family family, DWORD flags) {
  static const int kStartup = [] {
    WSADATA details;
    return WSAStartup(MAKEWORD(2, 2), &details);
  }();
  if (kStartup != 0) return SocketError("WSAStartup", kStartup);

  const SOCKET handle = WSASocketW(family == Family::kIPv4 ? AF_INET : AF_INET6, SOCK_DGRAM,
                                   IPPROTO_UDP, nullptr, 0, flags | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return SocketError("WSASocket");

  auto socket = std::make_unique<Winsock>(family, handle);
  if (family == Family::kIPv6) RETURN_IF_ERROR(socket->SetOption(IPPROTO_IPV6, IPV6_V6ONLY, 1));
  return socket;
}

Result<uint16_t> Winsock::BindTo(uint16_t port) {
  SocketAddress local(family_, Endpoint({IpAddr(), port}));
  int size = sizeof(local);
  if (bind(socket_, local.generic(), size) != 0) return SocketError("bind");
  if (getsockname(socket_, local.generic(), &size) != 0) return SocketError("getsockname");
  return local.ToEndpoint().DstPort();
}

Result<> Winsock::SetOption(int level, int option, DWORD value) {
  const auto* bytes = reinterpret_cast<const char*>(&value);
  if (setsockopt(socket_, level, option, bytes, sizeof(value)) != 0) {
    return SocketError("setsockopt");
  }
  return {};
}

// IPv4 wants the index in network order, and IPv6 in the host's.
Result<> Winsock::SetUnicastInterface(uint32_t index) {
  return family_ == Family::kIPv4 ? SetOption(IPPROTO_IP, kUnicastInterfaceOption, htonl(index))
                                  : SetOption(IPPROTO_IPV6, kUnicastInterfaceOption, index);
}

}  // namespace brindlex::conn
