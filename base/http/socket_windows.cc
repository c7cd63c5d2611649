/*
 * Makes TCP connections on Windows without blocking the thread, through Winsock. Open creates the
 * socket and then switches it to non-blocking mode, StartConnect begins the connection, and
 * Connected looks at its outcome with select. Error codes become fixed English texts before they
 * are returned.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/cleanup.h"
#include "base/http/libraries.h"
#include "base/http/socket.h"

namespace brindlex::http {
namespace {

// The system's own texts are in the user's language and code page.
std::string Describe(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAEACCES:
      return "permission denied";
    case WSAETIMEDOUT:
      return "connection timed out";
    default:
      return fmt::format("socket error {}", code);
  }
}

// The default argument is evaluated at the call, so Failure must directly follow the Winsock call
// that failed, before another one replaces the last error.
Error Failure(std::string_view call, int code = WSAGetLastError()) {
  return Error::System(Describe(code), static_cast<uint32_t>(code)).Wrap(call);
}

}  // namespace

Result<Socket> Socket::Open(bool ipv6) {
  StartLibraries();
  const SOCKET native = WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (native == INVALID_SOCKET) return Failure("socket");
  // Owned from here on, so the early return below closes the socket too.
  Socket socket(static_cast<NativeSocket>(native));

  u_long on = 1;
  if (ioctlsocket(native, FIONBIO, &on) != 0) return Failure("ioctlsocket");
  return socket;
}

Socket::~Socket() {
  if (native_ != kNone) closesocket(static_cast<SOCKET>(native_));
}

Result<> Socket::StartConnect(const std::string& address, uint16_t port) const {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* target = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &target) != 0) {
    return Error("unusable address");
  }
  const Cleanup free_target([&] { freeaddrinfo(target); });

  const int size = static_cast<int>(target->ai_addrlen);
  // Winsock answers WSAEWOULDBLOCK for a connection that has begun, where Linux gives EINPROGRESS.
  if (connect(static_cast<SOCKET>(native_), target->ai_addr, size) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    return Failure("connect");
  }
  return {};
}

// WSAPoll does not report a failed connect on every version of Windows; select does.
Result<bool> Socket::Connected() const {
  const auto native = static_cast<SOCKET>(native_);
  fd_set connected{.fd_count = 1, .fd_array = {native}};
  fd_set failed = connected;
  timeval no_wait{};
  // Winsock ignores the first argument. It reports a finished connect in the write set and a
  // failed one in the except set, and takes sockets that are not ready out of both. With both sets
  // empty the attempt is still under way.
  if (select(0, nullptr, &connected, &failed, &no_wait) == SOCKET_ERROR) return Failure("select");
  if (failed.fd_count == 0) return connected.fd_count != 0;

  int code = 0;
  int size = sizeof(code);
  if (getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &size) != 0) {
    return Failure("getsockopt");
  }
  return Failure("connect", code);
}

}  // namespace brindlex::http
