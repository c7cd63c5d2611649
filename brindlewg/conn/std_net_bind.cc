/*
 * Implements the bind over plain sockets, one per family on a shared port. The bind's mutex_
 * orders Open against Close, while traffic goes straight to a Side and takes only that Side's
 * lock. A receive holds the lock for as long as it waits, so closing has to interrupt the socket
 * before it can take the lock alone and destroy it.
 */
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "brindlewg/conn/bind.h"
#include "brindlewg/conn/udp_socket.h"
#include "brindlewg/sync/read_write_lock.h"

namespace brindlex::conn {
namespace {

constexpr int kSocketBufferSize = 7 << 20;

const Error kErrNoSocket{"address family not supported by protocol"};
const Error kErrInvalidArgument{"invalid argument"};

// One family's share of the bind. Calls hold the lock shared, so that the socket is not closed, and
// its handle not reused, under them.
class Side {
 public:
  // Reads without lock_: socket_ changes only in Open and Close, which run under the bind's
  // mutex_, as does this.
  bool IsOpen() const { return socket_ != nullptr; }

  ReceiveFunc Open(std::string name, std::unique_ptr<UdpSocket> socket) {
    const std::lock_guard lock(lock_);
    socket_ = std::move(socket);
    // Numbers start at 1 and grow with each opening, so after a reopening the function made for 1
    // meets 2 and returns kErrClosed.
    return {std::move(name), [this, generation = ++generation_](MutableBytes buffer) {
              return Receive(generation, buffer);
            }};
  }

  void Close() {
    if (socket_) socket_->Interrupt();

    const std::lock_guard lock(lock_);
    socket_.reset();
    blackhole_ = false;
  }

  Result<> Send(std::span<const Bytes> datagrams, const Endpoint& to) {
    const std::shared_lock lock(lock_);
    // Comes before the socket check, yet a closed side still reports kErrNoSocket, because Close
    // clears the flag.
    if (blackhole_) return {};
    if (!socket_) return kErrNoSocket;

    // Datagrams before the failing one have already gone out.
    for (const Bytes datagram : datagrams) RETURN_IF_ERROR(socket_->Send(datagram, to));
    return {};
  }

  Result<> Tie(uint32_t interface_index, bool blackhole) {
    const std::shared_lock lock(lock_);
    if (!socket_) return kErrInvalidArgument;

    RETURN_IF_ERROR(socket_->SetUnicastInterface(interface_index));
    // Atomic, since sends may read it while this holds the lock merely shared.
    blackhole_ = blackhole;
    return {};
  }

 private:
  Result<Received> Receive(uint64_t generation, MutableBytes buffer) {
    const std::shared_lock lock(lock_);
    if (!socket_ || generation != generation_) return kErrClosed;
    return socket_->Receive(buffer);
  }

  sync::ReadWriteLock lock_;
  std::unique_ptr<UdpSocket> socket_;
  uint64_t generation_ = 0;
  std::atomic<bool> blackhole_ = false;
};

class StdNetBind final : public Bind {
 public:
  Result<Opened> Open(uint16_t port) override {
    const std::lock_guard lock(mutex_);
    if (ipv4_.IsOpen()) return kErrBindAlreadyOpen;

    ASSIGN_OR_RETURN(auto ipv4, UdpSocket::Listen(Family::kIPv4, port, kSocketBufferSize));
    // With port 0, the system's choice for IPv4 becomes the request for IPv6.
    port = ipv4->port();
    ASSIGN_OR_RETURN(auto ipv6, UdpSocket::Listen(Family::kIPv6, port, kSocketBufferSize));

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
  std::mutex mutex_;  // serialises Open and Close
  Side ipv4_;
  Side ipv6_;
};

}  // namespace

std::unique_ptr<Bind> NewStdNetBind() { return std::make_unique<StdNetBind>(); }

}  // namespace brindlex::conn
