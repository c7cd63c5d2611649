/*
 * Replaces sockets with a map from address and port to a channel in memory. A sent datagram passes
 * the filter, is looked up by its destination and queued there, and a receive function takes it
 * out. Locks are taken in one order, the bind's mutex_ and then the network's, and receive
 * functions wait on the channel with neither held.
 */
#include "brindlewg/conn/testing/fake_network.h"

#include <algorithm>

namespace brindlex::conn {
namespace {

// Like a socket's buffer, it drops what does not fit.
constexpr size_t kSocketCapacity = 4096;

}  // namespace

void FakeNetwork::SetFilter(Filter filter) {
  const std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
}

void FakeNetwork::Deliver(Datagram datagram) {
  const std::lock_guard lock(mutex_);
  const auto socket = sockets_.find(datagram.to);
  // With no socket at the destination, the datagram is lost without an error.
  if (socket != sockets_.end()) socket->second->TrySend(std::move(datagram));
}

void FakeNetwork::Send(Datagram datagram) {
  {
    const std::lock_guard lock(mutex_);
    // Runs under mutex_, which is why a filter must not call the network. The block releases it
    // before Deliver locks it again.
    if (filter_ && !filter_(datagram)) return;
  }
  Deliver(std::move(datagram));
}

FakeBind::FakeBind(FakeNetwork& network, IpAddr ipv4, IpAddr ipv6)
    : network_(network), ipv4_{std::move(ipv4), {}}, ipv6_{std::move(ipv6), {}} {}

Result<Opened> FakeBind::Open(uint16_t port) {
  const std::lock_guard lock(mutex_);
  // port_ doubles as the open flag: 0 is closed.
  if (port_ != 0) return kErrBindAlreadyOpen;
  if (open_error_) return *open_error_;

  // Port 0 draws from a counter shared by the network's binds: 40000, then 40001.
  port_ = port != 0 ? port : network_.next_port_++;
  ++times_opened_;
  return Opened{{Listen("v4", {ipv4_.addr, port_}), Listen("v6", {ipv6_.addr, port_})}, port_};
}

ReceiveFunc FakeBind::Listen(std::string name, const AddrPort& address) {
  const auto socket = std::make_shared<Channel<Datagram>>(kSocketCapacity);
  const std::lock_guard lock(network_.mutex_);
  // A newcomer takes the address over, and the displaced socket is closed.
  if (const auto taken = std::exchange(network_.sockets_[address], socket)) taken->Close();

  // Captures the channel itself, which therefore lives on after Close has taken it out of the map.
  return {std::move(name), [socket](MutableBytes buffer) -> Result<Received> {
            while (const std::optional<Datagram> datagram = socket->Receive()) {
              if (datagram->bytes.size() > buffer.size()) continue;
              std::ranges::copy(datagram->bytes, buffer.begin());
              return Received{datagram->bytes.size(), Endpoint(datagram->from)};
            }
            return kErrClosed;
          }};
}

void FakeBind::Close() {
  const std::lock_guard lock(mutex_);
  const std::lock_guard network_lock(network_.mutex_);
  for (Side* side : {&ipv4_, &ipv6_}) {
    side->tie = {};
    // The node is empty if nothing is registered, as when the destructor closes a bind again.
    if (const auto socket = network_.sockets_.extract({side->addr, port_})) {
      socket.mapped()->Close();
    }
  }
  port_ = 0;
}

Result<> FakeBind::Send(std::span<const Bytes> datagrams, const Endpoint& to) {
  const std::lock_guard lock(mutex_);
  if (port_ == 0) return kErrClosed;

  const Side& side = to.DstIP().Is6() ? ipv6_ : ipv4_;
  if (side.tie.blackhole) return {};
  for (const Bytes datagram : datagrams) {
    // The filter runs in here with this bind's mutex_ held too, so it must not call the sending
    // bind either.
    network_.Send({{side.addr, port_}, {to.DstIP(), to.DstPort()}, ToVector(datagram)});
  }
  return {};
}

Result<> FakeBind::BindSocketToInterface4(uint32_t interface_index, bool blackhole) {
  return SetTie(ipv4_, {interface_index, blackhole});
}

Result<> FakeBind::BindSocketToInterface6(uint32_t interface_index, bool blackhole) {
  return SetTie(ipv6_, {interface_index, blackhole});
}

Result<> FakeBind::SetTie(Side& side, Tie tie) {
  const std::lock_guard lock(mutex_);
  if (port_ == 0) return kErrClosed;
  // Only the blackhole affects Send; the index is kept for tie4 and tie6 to report.
  side.tie = tie;
  return {};
}

void FakeBind::FailOpen(std::optional<Error> error) {
  const std::lock_guard lock(mutex_);
  // A bind that is already open carries on, since only Open reads this.
  open_error_ = std::move(error);
}

uint16_t FakeBind::port() const {
  const std::lock_guard lock(mutex_);
  return port_;
}

int FakeBind::times_opened() const {
  const std::lock_guard lock(mutex_);
  return times_opened_;
}

FakeBind::Tie FakeBind::tie4() const {
  const std::lock_guard lock(mutex_);
  return ipv4_.tie;
}

FakeBind::Tie FakeBind::tie6() const {
  const std::lock_guard lock(mutex_);
  return ipv6_.tie;
}

}  // namespace brindlex::conn
