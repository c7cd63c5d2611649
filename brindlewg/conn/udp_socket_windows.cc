#include <winsock2.h>
#include <ws2tcpip.h>

#include <array>
#include <atomic>
#include <mutex>
#include <system_error>

#include "brindlewg/conn/socket_address.h"
#include "brindlewg/conn/udp_socket.h"

namespace brindlex::conn {
namespace {

constexpr int kUnicastInterfaceOption = 31;  // IP_UNICAST_IF and IPV6_UNICAST_IF

Error SocketError(std::string_view call, int code = WSAGetLastError()) {
  return Error::System(std::system_category().message(code), static_cast<uint32_t>(code))
      .Wrap(call);
}

// An oversized datagram, or an ICMP answer to an earlier send: anyone on the network can cause one.
bool IsAboutOneDatagram(int code) {
  return code == WSAEMSGSIZE || code == WSAECONNRESET || code == WSAENETRESET;
}

// A manual-reset event.
using OwnedEvent = std::unique_ptr<void, decltype([](WSAEVENT event) { WSACloseEvent(event); })>;

template <typename Address, int Domain>
class WindowsSocket final : public UdpSocket {
 public:
  static Result<std::unique_ptr<UdpSocket>> Make(uint16_t port, int buffer_size) {
    auto made = std::make_unique<WindowsSocket>();
    RETURN_IF_ERROR(made->Open(port, buffer_size));
    return std::unique_ptr<UdpSocket>(std::move(made));
  }

  ~WindowsSocket() override {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }

  uint16_t port() const override { return port_; }

  Result<Received> Receive(MutableBytes buffer) override {
    while (!interrupted_) {
      Address from{};
      int from_size = sizeof(from);
      WSABUF space{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
      DWORD flags = 0;
      const Outcome outcome = Perform(received_, [&](WSAOVERLAPPED* overlapped) {
        return WSARecvFrom(socket_, &space, 1, nullptr, &flags, Generic(from), &from_size,
                           overlapped, nullptr);
      });
      if (outcome.code == 0) return Received{outcome.size, LoadEndpoint(from)};
      if (!IsAboutOneDatagram(outcome.code)) return Failure("WSARecvFrom", outcome.code);
    }
    return kErrClosed;
  }

  Result<> Send(Bytes datagram, const Endpoint& to) override {
    Address address = AddressOf(to);
    WSABUF content{static_cast<ULONG>(datagram.size()), const_cast<char*>(AsText(datagram).data())};

    const std::lock_guard lock(send_mutex_);
    const Outcome outcome = Perform(sent_, [&](WSAOVERLAPPED* overlapped) {
      return WSASendTo(socket_, &content, 1, nullptr, 0, Generic(address), sizeof(address),
                       overlapped, nullptr);
    });
    if (outcome.code != 0) return Failure("WSASendTo", outcome.code);
    return {};
  }

  // IPv4 wants the index in network order, and IPv6 in the host's.
  Result<> SetUnicastInterface(uint32_t index) override {
    return Domain == AF_INET ? SetOption(IPPROTO_IP, kUnicastInterfaceOption, htonl(index))
                             : SetOption(IPPROTO_IPV6, kUnicastInterfaceOption, index);
  }

  void Interrupt() override {
    interrupted_ = true;
    WSASetEvent(wake_.get());
  }

 private:
  struct Outcome {
    int code = 0;
    DWORD size = 0;
  };

  static sockaddr* Generic(Address& address) { return reinterpret_cast<sockaddr*>(&address); }

  static Address AddressOf(const Endpoint& endpoint) {
    Address address{Domain};
    StoreEndpoint(endpoint, address);
    return address;
  }

  Result<> Open(uint16_t port, int buffer_size) {
    for (OwnedEvent* event : {&wake_, &received_, &sent_}) {
      event->reset(WSACreateEvent());
      if (!*event) return SocketError("WSACreateEvent");
    }
    socket_ = WSASocketW(Domain, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket_ == INVALID_SOCKET) return SocketError("WSASocket");

    if (Domain == AF_INET6) RETURN_IF_ERROR(SetOption(IPPROTO_IPV6, IPV6_V6ONLY, 1));
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
      SetOption(SOL_SOCKET, option, static_cast<DWORD>(buffer_size)).IgnoreError();
    }

    Address local = AddressOf(Endpoint({IpAddr(), port}));
    int size = sizeof(local);
    if (bind(socket_, Generic(local), size) != 0) return SocketError("bind");
    if (getsockname(socket_, Generic(local), &size) != 0) return SocketError("getsockname");
    port_ = LoadEndpoint(local).DstPort();
    return {};
  }

  Result<> SetOption(int level, int option, DWORD value) {
    if (setsockopt(socket_, level, option, reinterpret_cast<const char*>(&value), sizeof(value)) !=
        0) {
      return SocketError("setsockopt");
    }
    return {};
  }

  // Starts an operation and sees it to its end, also when interrupted: until then the system may
  // use the caller's buffers.
  Outcome Perform(const OwnedEvent& finished, auto start) {
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = finished.get();
    WSAResetEvent(finished.get());

    if (start(&overlapped) != 0) {
      if (const int code = WSAGetLastError(); code != WSA_IO_PENDING) return {code};
      const std::array<HANDLE, 2> awaited{finished.get(), wake_.get()};
      if (WaitForMultipleObjects(awaited.size(), awaited.data(), FALSE, INFINITE) !=
          WAIT_OBJECT_0) {
        CancelIoEx(reinterpret_cast<HANDLE>(socket_), &overlapped);
      }
    }

    Outcome outcome;
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(socket_, &overlapped, &outcome.size, TRUE, &flags)) {
      outcome.code = WSAGetLastError();
    }
    return outcome;
  }

  Error Failure(std::string_view call, int code) const {
    return interrupted_ ? kErrClosed : SocketError(call, code);
  }

  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> interrupted_ = false;
  OwnedEvent wake_;
  OwnedEvent received_;
  std::mutex send_mutex_;  // senders take turns at `sent_`
  OwnedEvent sent_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(Family family, uint16_t port,
                                                     int buffer_size) {
  static const int kStartup = [] {
    WSADATA details;
    return WSAStartup(MAKEWORD(2, 2), &details);
  }();
  if (kStartup != 0) return SocketError("WSAStartup", kStartup);

  return family == Family::kIPv4 ? WindowsSocket<sockaddr_in, AF_INET>::Make(port, buffer_size)
                                 : WindowsSocket<sockaddr_in6, AF_INET6>::Make(port, buffer_size);
}

}  // namespace brindlex::conn
