#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "brindlewg/conn/socket_address.h"
#include "brindlewg/conn/udp_socket.h"
#include "os/errors.h"

namespace brindlex::conn {
namespace {

Error LastError(std::string_view call) { return os::LastError().Wrap(call); }

// The listening socket is never connected, so the system reports no ICMP errors on it. Datagrams to
// one endpoint at a time leave by a second socket on the same port, connected to it, so that the
// system keeps their route rather than looking it up for each. That socket also receives what the
// endpoint sends, so Receive reads both.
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
    if (rerouted_ >= 0) close(rerouted_);
  }

  uint16_t port() const override { return port_; }

  // Under steady traffic a datagram is waiting, and the first call takes it; only empty sockets
  // cost a poll. The route comes first but for one call in kTurns, so that a busy endpoint does not
  // keep the others waiting.
  Result<Received> Receive(MutableBytes buffer) override {
    while (!interrupted_) {
      const std::shared_ptr<const Route> route = CurrentRoute();
      const int routed = route ? route->socket : -1;
      const bool listening_first = ++turn_ % kTurns == 0;
      for (const int from_socket :
           {listening_first ? socket_ : routed, listening_first ? routed : socket_}) {
        if (from_socket < 0) continue;
        Address from{};
        socklen_t from_size = sizeof(from);
        const ssize_t size = recvfrom(from_socket, buffer.data(), buffer.size(),
                                      MSG_TRUNC | MSG_DONTWAIT, Generic(from), &from_size);
        if (interrupted_) return kErrClosed;
        if (size < 0) {
          if (errno != EAGAIN && errno != EINTR && !IsReportedByIcmp(errno)) {
            return LastError("recvfrom");
          }
        } else if (static_cast<size_t>(size) <= buffer.size()) {
          return Received{static_cast<size_t>(size), LoadEndpoint(from)};
        }
      }
      // A new route wakes the poll, which would not see datagrams arrive at it.
      std::array<pollfd, 4> awaited{
          {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}, {rerouted_, POLLIN, 0}, {routed, POLLIN, 0}}};
      if (poll(awaited.data(), awaited.size(), -1) < 0 && errno != EINTR) return LastError("poll");
      if (awaited[2].revents != 0) {
        eventfd_t count = 0;
        eventfd_read(rerouted_, &count);
      }
    }
    return kErrClosed;
  }

  Result<> Send(Bytes datagram, const Endpoint& to) override {
    if (const std::shared_ptr<const Route> route = RouteTo(to)) {
      // A failure that an ICMP error left on the connected socket belongs to an earlier datagram,
      // and this one is not sent: try once more. Any other failure, such as a source address that
      // has gone, drops the route, and the datagram leaves as it would without one.
      for (int attempt = 0; attempt < 2; ++attempt) {
        if (send(route->socket, datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) return {};
        if (errno == EAGAIN || errno == EINTR) {
          RETURN_IF_ERROR(AwaitRetry("send", route->socket, POLLOUT));
          --attempt;
        } else if (!IsReportedByIcmp(errno)) {
          break;
        }
      }
      DropRoute(route);
    }

    Address address = AddressOf(to);
    while (sendto(socket_, datagram.data(), datagram.size(), MSG_DONTWAIT, Generic(address),
                  sizeof(address)) < 0) {
      RETURN_IF_ERROR(AwaitRetry("sendto", socket_, POLLOUT));
    }
    Routable(to);
    return {};
  }

  // Unlike Windows, Linux wants the index in network order for both families. A route made before
  // may lead elsewhere, so the next datagram makes a new one.
  Result<> SetUnicastInterface(uint32_t index) override {
    const std::lock_guard lock(route_mutex_);
    const auto value = static_cast<int>(htonl(index));
    RETURN_IF_ERROR(SetUnicast(socket_, value));
    unicast_interface_ = value;
    route_.reset();
    unroutable_.reset();
    return {};
  }

  // On Linux a shutdown wakes a receive even on a socket that was never connected.
  void Interrupt() override {
    interrupted_ = true;
    shutdown(socket_, SHUT_RDWR);
    eventfd_write(wake_, 1);
  }

 private:
  // The one route moves to another endpoint only once it has not been used for this long.
  static constexpr std::chrono::seconds kRouteKept{1};
  static constexpr unsigned kTurns = 16;

  // A socket connected to one endpoint, closed with the last user.
  struct Route {
    Endpoint to;
    int socket = -1;
    mutable std::atomic<std::chrono::steady_clock::rep> last_used;

    Route(Endpoint to, int socket, std::chrono::steady_clock::rep now)
        : to(std::move(to)), socket(socket), last_used(now) {}
    Route(const Route&) = delete;
    Route& operator=(const Route&) = delete;
    ~Route() {
      if (socket >= 0) close(socket);
    }
  };

  // The errors that the system leaves on a connected socket when an ICMP error comes back.
  static bool IsReportedByIcmp(int error) {
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
           error == EHOSTDOWN || error == EPROTO;
  }

  std::shared_ptr<const Route> CurrentRoute() {
    const std::lock_guard lock(route_mutex_);
    return route_;
  }

  // The route to `to`, made if need be; none if it cannot be made or has failed, and then not
  // tried again for that endpoint until a datagram has left for it without one.
  std::shared_ptr<const Route> RouteTo(const Endpoint& to) {
    const std::lock_guard lock(route_mutex_);
    if (interrupted_) return nullptr;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (route_ && route_->to == to) {
      route_->last_used.store(now, std::memory_order_relaxed);
      return route_;
    }
    // Peers that take turns would otherwise make a route for every datagram.
    if (route_ && now - route_->last_used.load(std::memory_order_relaxed) <
                      std::chrono::steady_clock::duration(kRouteKept).count()) {
      return nullptr;
    }
    if (unroutable_ == to) return nullptr;
    auto route = std::make_shared<Route>(to, MakeRoute(to), now);
    if (route->socket < 0) {
      unroutable_ = to;
      return nullptr;
    }
    route_ = std::move(route);
    eventfd_write(rerouted_, 1);
    return route_;
  }

  void DropRoute(const std::shared_ptr<const Route>& route) {
    const std::lock_guard lock(route_mutex_);
    if (route_ == route) route_.reset();
    unroutable_ = route->to;
  }

  // A datagram has left for `to` without a route, so one may work again.
  void Routable(const Endpoint& to) {
    const std::lock_guard lock(route_mutex_);
    if (unroutable_ == to) unroutable_.reset();
  }

  // A socket on the listening port connected to `to`, or -1.
  int MakeRoute(const Endpoint& to) {
    const int made = socket(Domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (made < 0) return -1;
    const auto set = [made](int level, int option, int value) {
      return setsockopt(made, level, option, &value, sizeof(value)) == 0;
    };
    for (const int option : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      set(SOL_SOCKET, option, buffer_size_);
    }
    Address local = AddressOf(Endpoint({IpAddr(), port_}));
    Address remote = AddressOf(to);
    if ((Domain == AF_INET6 && !set(IPPROTO_IPV6, IPV6_V6ONLY, 1)) ||
        !set(SOL_SOCKET, SO_REUSEPORT, 1) ||
        (unicast_interface_ != 0 && !SetUnicast(made, unicast_interface_)) ||
        bind(made, Generic(local), sizeof(local)) < 0 ||
        connect(made, Generic(remote), sizeof(remote)) < 0) {
      close(made);
      return -1;
    }
    return made;
  }

  static Result<> SetUnicast(int on, int value) {
    const int level = Domain == AF_INET ? IPPROTO_IP : IPPROTO_IPV6;
    const int option = Domain == AF_INET ? IP_UNICAST_IF : IPV6_UNICAST_IF;
    if (setsockopt(on, level, option, &value, sizeof(value)) < 0) return LastError("setsockopt");
    return {};
  }

  static sockaddr* Generic(Address& address) { return reinterpret_cast<sockaddr*>(&address); }

  static Address AddressOf(const Endpoint& endpoint) {
    Address address{Domain};
    StoreEndpoint(endpoint, address);
    return address;
  }

  Result<> Open(uint16_t port, int buffer_size) {
    wake_ = eventfd(0, EFD_CLOEXEC);
    rerouted_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || rerouted_ < 0) return LastError("eventfd");
    socket_ = socket(Domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket_ < 0) return LastError("socket");

    if (Domain == AF_INET6) RETURN_IF_ERROR(SetOption(IPPROTO_IPV6, IPV6_V6ONLY, 1));
    buffer_size_ = buffer_size;
    // The forced forms pass the system's limit, for a process that may.
    for (const int option : {SO_RCVBUF, SO_SNDBUF, SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
      SetOption(SOL_SOCKET, option, buffer_size).IgnoreError();
    }

    Address local = AddressOf(Endpoint({IpAddr(), port}));
    socklen_t size = sizeof(local);
    if (bind(socket_, Generic(local), size) < 0) return LastError("bind");
    if (getsockname(socket_, Generic(local), &size) < 0) return LastError("getsockname");
    // Only now, so that a port already taken is refused as before, and the routes may join it.
    RETURN_IF_ERROR(SetOption(SOL_SOCKET, SO_REUSEPORT, 1));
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
  Result<> AwaitRetry(std::string_view call, int on, int16_t readiness) {
    if (errno != EAGAIN && errno != EINTR) return LastError(call);
    std::array<pollfd, 2> awaited{{{on, readiness, 0}, {wake_, POLLIN, 0}}};
    if (poll(awaited.data(), awaited.size(), -1) < 0 && errno != EINTR) return LastError("poll");
    if (interrupted_) return kErrClosed;
    return {};
  }

  int socket_ = -1;
  int wake_ = -1;
  int rerouted_ = -1;
  uint16_t port_ = 0;
  int buffer_size_ = 0;
  std::atomic<bool> interrupted_ = false;
  unsigned turn_ = 0;  // the receiving thread's own

  std::mutex route_mutex_;
  std::shared_ptr<const Route> route_;
  std::optional<Endpoint> unroutable_;
  int unicast_interface_ = 0;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(Family family, uint16_t port,
                                                     int buffer_size) {
  return family == Family::kIPv4 ? LinuxSocket<sockaddr_in, AF_INET>::Make(port, buffer_size)
                                 : LinuxSocket<sockaddr_in6, AF_INET6>::Make(port, buffer_size);
}

}  // namespace brindlex::conn
