#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "brindlewg/conn/socket_address.h"
#include "brindlewg/conn/udp_socket.h"
#include "os/errors.h"

namespace brindlex::conn {
namespace {

Error LastError(std::string_view call) { return os::LastError().Wrap(call); }

// The socket is never connected, so the system reports no ICMP errors on it.
template <typename Address, int Domain>
class LinuxSocket final : public UdpSocket {
 public:
  static Result<std::unique_ptr<UdpSocket>> Make(uint16_t port, int buffer_size) {
    auto made = std::make_unique<LinuxSocket>();
    RETURN_IF_ERROR(made->Open(port, buffer_size));
    return std::unique_ptr<UdpSocket>(std::move(made));
  }

  ~LinuxSocket() override {
    if (socket_ >= 0) close(socket_);
    if (wake_ >= 0) close(wake_);
  }

  uint16_t port() const override { return port_; }

  // Blocks in the call itself, which under steady traffic saves a poll and a second call for
  // nearly every datagram. Interrupt's shutdown wakes it.
  Result<Received> Receive(MutableBytes buffer) override {
    while (!interrupted_) {
      Address from{};
      socklen_t from_size = sizeof(from);
      const ssize_t size =
          recvfrom(socket_, buffer.data(), buffer.size(), MSG_TRUNC, Generic(from), &from_size);
      if (interrupted_) break;
      if (size < 0) {
        if (errno != EINTR) return LastError("recvfrom");
      } else if (static_cast<size_t>(size) <= buffer.size()) {
        return Received{static_cast<size_t>(size), LoadEndpoint(from)};
      }
    }
    return kErrClosed;
  }

  Result<> Send(Bytes datagram, const Endpoint& to) override {
    Address address = AddressOf(to);
    while (sendto(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT, Generic(address),
                  sizeof(address)) < 0) {
      RETURN_IF_ERROR(AwaitRetry("sendto", POLLOUT));
    }
    return {};
  }

  // Unlike Windows, Linux wants the index in network order for both families.
  Result<> SetUnicastInterface(uint32_t index) override {
    const auto value = static_cast<int>(htonl(index));
    return Domain == AF_INET ? SetOption(IPPROTO_IP, IP_UNICAST_IF, value)
                             : SetOption(IPPROTO_IPV6, IPV6_UNICAST_IF, value);
  }

  // On Linux a shutdown wakes a receive even on a socket that was never connected.
  void Interrupt() override {
    interrupted_ = true;
    shutdown(socket_, SHUT_RDWR);
    eventfd_write(wake_, 1);
  }

 private:
  static sockaddr* Generic(Address& address) { return reinterpret_cast<sockaddr*>(&address); }

  static Address AddressOf(const Endpoint& endpoint) {
    Address address{Domain};
    StoreEndpoint(endpoint, address);
    return address;
  }

  Result<> Open(uint16_t port, int buffer_size) {
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return LastError("eventfd");
    socket_ = socket(Domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket_ < 0) return LastError("socket");

    if (Domain == AF_INET6) RETURN_IF_ERROR(SetOption(IPPROTO_IPV6, IPV6_V6ONLY, 1));
    // The forced forms pass the system's limit, for a process that may.
    for (const int option : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      SetOption(SOL_SOCKET, option, buffer_size).IgnoreError();
    }

    Address local = AddressOf(Endpoint({IpAddr(), port}));
    socklen_t size = sizeof(local);
    if (bind(socket_, Generic(local), size) < 0) return LastError("bind");
    if (getsockname(socket_, Generic(local), &size) < 0) return LastError("getsockname");
    port_ = LoadEndpoint(local).DstPort();
    return {};
  }

  Result<> SetOption(int level, int option, int value) {
    if (setsockopt(socket_, level, option, &value, sizeof(value)) < 0) {
      return LastError("setsockopt");
    }
    return {};
  }

  // After `call` has failed: succeeds once it is worth trying again.
  Result<> AwaitRetry(std::string_view call, int16_t readiness) {
    if (errno != EAGAIN && errno != EINTR) return LastError(call);
    std::array<pollfd, 2> awaited{{{socket_, readiness, 0}, {wake_, POLLIN, 0}}};
    if (poll(awaited.data(), awaited.size(), -1) < 0 && errno != EINTR) return LastError("poll");
    if (interrupted_) return kErrClosed;
    return {};
  }

  int socket_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> interrupted_ = false;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(Family family, uint16_t port,
                                                     int buffer_size) {
  return family == Family::kIPv4 ? LinuxSocket<sockaddr_in, AF_INET>::Make(port, buffer_size)
                                 : LinuxSocket<sockaddr_in6, AF_INET6>::Make(port, buffer_size);
}

}  // namespace brindlex::conn
