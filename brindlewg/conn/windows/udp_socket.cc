// The plain socket, over overlapped calls.

#include "brindlewg/conn/udp_socket.h"

#include <array>
#include <atomic>
#include <mutex>

#include "brindlewg/conn/windows/winsock.h"
#include "os/windows/win32.h"

namespace brindlex::conn {
namespace {

class PlainSocket final : public UdpSocket {
 public:
  Result<> Open(Family family, uint16_t port, int buffer_size) {
    for (os::Handle* event : {&wake_, &received_, &sent_}) {
      event->reset(CreateEventW(nullptr, /*bManualReset=*/TRUE, FALSE, nullptr));
      if (!*event) return SocketError("CreateEvent");
    }

    ASSIGN_OR_RETURN(socket_, Winsock::Create(family, WSA_FLAG_OVERLAPPED));
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
      socket_->SetOption(SOL_SOCKET, option, static_cast<DWORD>(buffer_size)).IgnoreError();
    }
    ASSIGN_OR_RETURN(port_, socket_->BindTo(port));
    return {};
  }

  uint16_t port() const override { return port_; }

  Result<Received> Receive(MutableBytes buffer) override {
    while (!interrupted_) {
      SocketAddress from;
      int from_size = sizeof(from);
      WSABUF space{static_cast<ULONG>(buffer.size()), reinterpret_cast<char*>(buffer.data())};
      DWORD flags = 0;
      const Outcome outcome = Perform(received_, [&](WSAOVERLAPPED* overlapped) {
        return WSARecvFrom(socket_->get(), &space, 1, nullptr, &flags, from.generic(), &from_size,
                           overlapped, nullptr);
      });
      if (outcome.code == 0) return Received{outcome.size, from.ToEndpoint()};
      if (!IsAboutOneDatagram(outcome.code)) return Failure("WSARecvFrom", outcome.code);
    }
    return kErrClosed;
  }

  Result<> Send(Bytes datagram, const Endpoint& to) override {
    SocketAddress address(socket_->family(), to);
    WSABUF content{static_cast<ULONG>(datagram.size()), const_cast<char*>(AsText(datagram).data())};

    const std::lock_guard lock(send_mutex_);
    const Outcome outcome = Perform(sent_, [&](WSAOVERLAPPED* overlapped) {
      return WSASendTo(socket_->get(), &content, 1, nullptr, 0, address.generic(), sizeof(address),
                       overlapped, nullptr);
    });
    if (outcome.code != 0) return Failure("WSASendTo", outcome.code);
    return {};
  }

  Result<> SetUnicastInterface(uint32_t index) override {
    return socket_->SetUnicastInterface(index);
  }

  void Interrupt() override {
    interrupted_ = true;
    SetEvent(wake_.get());
  }

 private:
  struct Outcome {
    int code = 0;
    DWORD size = 0;
  };

  // Starts an operation and sees it to its end, also when interrupted: until then the system may
  // use the caller's buffers.
  Outcome Perform(const os::Handle& finished, auto start) {
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = finished.get();
    ResetEvent(finished.get());

    if (start(&overlapped) != 0) {
      if (const int code = WSAGetLastError(); code != WSA_IO_PENDING) return {code};
      const std::array<HANDLE, 2> awaited{finished.get(), wake_.get()};
      if (WaitForMultipleObjects(awaited.size(), awaited.data(), FALSE, INFINITE) !=
          WAIT_OBJECT_0) {
        CancelIoEx(reinterpret_cast<HANDLE>(socket_->get()), &overlapped);
      }
    }

    Outcome outcome;
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(socket_->get(), &overlapped, &outcome.size, TRUE, &flags)) {
      outcome.code = WSAGetLastError();
    }
    return outcome;
  }

  Error Failure(std::string_view call, int code) const {
    return interrupted_ ? kErrClosed : SocketError(call, code);
  }

  uint16_t port_ = 0;
  std::atomic<bool> interrupted_ = false;
  os::Handle wake_;
  os::Handle received_;
  std::mutex send_mutex_;  // senders take turns at `sent_`
  os::Handle sent_;
  std::unique_ptr<Winsock> socket_;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(Family family, uint16_t port,
                                                     int buffer_size) {
  auto socket = std::make_unique<PlainSocket>();
  RETURN_IF_ERROR(socket->Open(family, port, buffer_size));
  return socket;
}

}  // namespace brindlex::conn
