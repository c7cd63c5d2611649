#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "base/clock.h"
#include "proxy/instance/dial_gate.h"

namespace brindlex::proxy {

// The connections to the node of one instance, held back by a DialGate: each waits here, in
// order, until the gate lets it dial. Lives on the loop, which alone calls it.
class NodeDials : public std::enable_shared_from_this<NodeDials> {
 public:
  using Ticket = uint64_t;
  // Connections that may wait at once; one more fails at once.
  static constexpr size_t kWaiting = 512;

  explicit NodeDials(asio::io_context& io, const Clock& clock = Clock::System());

  // Runs `dial` once the gate lets it, from a handler of its own on the loop; `dial` says whether
  // it dialled, as a connection that went meanwhile does not. None when too many wait already.
  std::optional<Ticket> Queue(std::function<bool()> dial);
  // How the connection of `ticket` ended: established or failed once its dial ran, or abandoned
  // at any time, when it may still be waiting. A ticket ends once; later calls do nothing.
  void Ended(Ticket ticket, DialGate::Outcome outcome);
  // Drops whatever waits; nothing is dialled afterwards.
  void Shutdown();

 private:
  struct Waiting {
    Ticket ticket;
    std::function<bool()> dial;
  };

  // Dials what the gate lets, soon: never inside the call of a connection that ends or waits.
  void Schedule();
  void Pump();

  asio::io_context& io_;
  const Clock& clock_;
  asio::steady_timer timer_;
  DialGate gate_;
  std::deque<Waiting> waiting_;
  std::set<Ticket> dialling_;
  Ticket next_ = 1;
  bool scheduled_ = false;
  bool shut_down_ = false;
};

}  // namespace brindlex::proxy
