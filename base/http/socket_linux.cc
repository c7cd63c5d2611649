/*
 * Makes TCP connections on Linux without blocking the thread. Open creates the descriptor,
 * StartConnect begins the connection, and Connected is then asked until it gives true or an error.
 * The destructor closes the descriptor unless Release has handed it over.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/cleanup.h"
#include "base/http/socket.h"

namespace brindlex::http {
namespace {

Error Failure(std::string_view call, int code) {
  return Error::System(std::generic_category().message(code), static_cast<uint32_t>(code))
      .Wrap(call);
}

}  // namespace

Result<Socket> Socket::Open(bool ipv6) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure("socket", errno);
  return Socket(fd);
}

Socket::~Socket() {
  if (native_ != kNone) close(static_cast<int>(native_));
}

Result<> Socket::StartConnect(const std::string& address, uint16_t port) const {
  addrinfo hints{};
  // Numeric only, so getaddrinfo does no name lookup, which could block.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* target = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &target) != 0) {
    return Error("unusable address");
  }
  const Cleanup free_target([&] { freeaddrinfo(target); });

  // A non-blocking connect normally ends in EINPROGRESS, which means it has begun.
  if (connect(static_cast<int>(native_), target->ai_addr, target->ai_addrlen) != 0 &&
      errno != EINPROGRESS) {
    return Failure("connect", errno);
  }
  return {};
}

Result<bool> Socket::Connected() const {
  pollfd state{.fd = static_cast<int>(native_), .events = POLLOUT, .revents = 0};
  if (poll(&state, 1, 0) <= 0) return false;

  int code = 0;
  socklen_t size = sizeof(code);
  // poll reports a failed connect as ready too, so SO_ERROR has to tell success, 0, from failure.
  if (getsockopt(state.fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
  if (code != 0) return Failure("connect", code);
  return true;
}

}  // namespace brindlex::http
