#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/channel.h"
#include "brindlewg/conn/bind.h"

namespace brindlex::conn {

struct Datagram {
  AddrPort from;
  AddrPort to;
  ByteVector bytes;
};

// Carries datagrams between FakeBinds, in memory and in order. It must outlive them. Safe on any
// thread.
class FakeNetwork {
 public:
  // Sees each datagram that a bind sends, on the sender's thread and one at a time, and returns
  // whether it is to arrive. It must not call the network.
  using Filter = std::function<bool(const Datagram&)>;
  void SetFilter(Filter filter);

  // Hands a datagram to whichever bind has its destination, past the filter.
  void Deliver(Datagram datagram);

 private:
  friend class FakeBind;
  using Socket = std::shared_ptr<Channel<Datagram>>;

  void Send(Datagram datagram);

  std::mutex mutex_;
  Filter filter_;
  std::map<AddrPort, Socket> sockets_;
  std::atomic<uint16_t> next_port_ = 40000;
};

// A bind with one address of each family on a FakeNetwork.
class FakeBind final : public Bind {
 public:
  struct Tie {
    uint32_t interface_index = 0;
    bool blackhole = false;
    bool operator==(const Tie&) const = default;
  };

  FakeBind(FakeNetwork& network, IpAddr ipv4, IpAddr ipv6 = IpAddr::Unspecified6());
  ~FakeBind() override { Close(); }

  Result<Opened> Open(uint16_t port) override;
  void Close() override;
  Result<> Send(std::span<const Bytes> datagrams, const Endpoint& to) override;
  Result<> BindSocketToInterface4(uint32_t interface_index, bool blackhole) override;
  Result<> BindSocketToInterface6(uint32_t interface_index, bool blackhole) override;

  // Makes every Open fail with `error`, until called with none.
  void FailOpen(std::optional<Error> error);

  // 0 while closed.
  uint16_t port() const;
  int times_opened() const;
  Tie tie4() const;
  Tie tie6() const;

 private:
  struct Side {
    IpAddr addr;
    Tie tie;
  };

  ReceiveFunc Listen(std::string name, const AddrPort& address);
  Result<> SetTie(Side& side, Tie tie);

  FakeNetwork& network_;
  mutable std::mutex mutex_;
  Side ipv4_;
  Side ipv6_;
  uint16_t port_ = 0;
  int times_opened_ = 0;
  std::optional<Error> open_error_;
};

}  // namespace brindlex::conn
