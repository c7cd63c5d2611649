/*
 * Builds a bind from one UDP socket per family, while a SocketKind supplies the way to listen and
 * the errors of a closed bind. SocketBind picks the family and serialises opening and closing.
 * Each Side guards its socket with a lock that sends, ties and receives share and that opening and
 * closing take alone. The receive functions from Open call back into their Side, so they need the
 * bind alive.
 */
#include "brindlewg/conn/socket_bind.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "brindlewg/sync/read_write_lock.h"

namespace brindlex::conn {
namespace {

// 7 MiB, or 7340032 bytes, asked for on each socket.
constexpr int kSocketBufferSize = 7 << 20;

// One family's share of the bind. Calls hold the lock shared, so that the socket is not closed, and
// its handle not reused, under them.
class Side {
 public:
  explicit Side(const SocketKind& kind) : kind_(kind) {}

  bool IsOpen() const { return socket_ != nullptr; }

  ReceiveFunc Open(std::string name, std::unique_ptr<UdpSocket> socket) {
    const std::lock_guard lock(lock_);
    socket_ = std::move(socket);
    // A function from an earlier opening keeps its old number, so it fails as closed instead of
    // reading from the new socket.
    return {std::move(name), [this, generation = ++generation_](MutableBytes buffer) {
              return Receive(generation, buffer);
            }};
  }

  void Close() {
    // Receive waits with the lock held shared, so taking it alone before the interrupt could block
    // for good.
    if (socket_) socket_->Interrupt();

    const std::lock_guard lock(lock_);
    socket_.reset();
    blackhole_ = false;
  }

  Result<> Send(std::span<const Bytes> datagrams, const Endpoint& to) {
    const std::shared_lock lock(lock_);
    if (blackhole_) return {};
    if (!socket_) return kind_.closed_send;

    for (const Bytes datagram : datagrams) RETURN_IF_ERROR(socket_->Send(datagram, to));
    return {};
  }

  Result<> Tie(uint32_t interface_index, bool blackhole) {
    const std::shared_lock lock(lock_);
    if (!socket_) return kind_.closed_tie;

    RETURN_IF_ERROR(socket_->SetUnicastInterface(interface_index));
    // Set last, so that a failed tie leaves it as it was.
    blackhole_ = blackhole;
    return {};
  }

 private:
  Result<Received> Receive(uint64_t generation, MutableBytes buffer) {
    const std::shared_lock lock(lock_);
    if (!socket_ || generation != generation_) return kErrClosed;
    return socket_->Receive(buffer);
  }

  const SocketKind& kind_;
  sync::ReadWriteLock lock_;
  std::unique_ptr<UdpSocket> socket_;
  uint64_t generation_ = 0;
  std::atomic<bool> blackhole_ = false;
};

class SocketBind final : public Bind {
 public:
  explicit SocketBind(SocketKind kind) : kind_(std::move(kind)) {}

  Result<Opened> Open(uint16_t port) override {
    const std::lock_guard lock(mutex_);
    if (ipv4_.IsOpen()) return kErrBindAlreadyOpen;

    // If the IPv6 socket cannot be opened, the local ipv4 is destroyed on return and neither Side
    // has changed.
    ASSIGN_OR_RETURN(auto ipv4, kind_.listen(Family::kIPv4, port));
    port = ipv4->port();
    ASSIGN_OR_RETURN(auto ipv6, kind_.listen(Family::kIPv6, port));

    return Opened{{ipv4_.Open("v4", std::move(ipv4)), ipv6_.Open("v6", std::move(ipv6))}, port};
  }

  void Close() override {
    const std::lock_guard lock(mutex_);
    ipv4_.Close();
    ipv6_.Close();
  }

  Result<> Send(std::span<const Bytes> datagrams, const Endpoint& to) override {
    return (to.DstIP().Is6() ? ipv6_ : ipv4_).Send(datagrams, to);
  }

  Result<> BindSocketToInterface4(uint32_t interface_index, bool blackhole) override {
    return ipv4_.Tie(interface_index, blackhole);
  }

  Result<> BindSocketToInterface6(uint32_t interface_index, bool blackhole) override {
    return ipv6_.Tie(interface_index, blackhole);
  }

 private:
  // Declared before the sides, which refer to it, and so destroyed after them.
  const SocketKind kind_;
  std::mutex mutex_;  // serialises Open and Close
  Side ipv4_{kind_};
  Side ipv6_{kind_};
};

}  // namespace

std::unique_ptr<Bind> NewSocketBind(SocketKind kind) {
  return std::make_unique<SocketBind>(std::move(kind));
}

std::unique_ptr<Bind> NewStdNetBind() {
  const auto listen = [](Family family, uint16_t port) {
    return UdpSocket::Listen(family, port, kSocketBufferSize);
  };
  // Replaces both defaults, so on this bind only a receive reports kErrClosed.
  return NewSocketBind({.listen = listen,
                        .closed_send = Error("address family not supported by protocol"),
                        .closed_tie = Error("invalid argument")});
}

}  // namespace brindlex::conn
