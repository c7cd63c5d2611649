#include "proxy/instance/node_dials.h"

#include <asio/post.hpp>
#include <chrono>
#include <utility>

namespace brindlex::proxy {

NodeDials::NodeDials(asio::io_context& io, const Clock& clock)
    : io_(io), clock_(clock), timer_(io) {}

std::optional<NodeDials::Ticket> NodeDials::Queue(std::function<bool()> dial) {
  if (shut_down_ || waiting_.size() >= kWaiting) return std::nullopt;
  const Ticket ticket = next_++;
  waiting_.push_back({ticket, std::move(dial)});
  Schedule();
  return ticket;
}

void NodeDials::Ended(Ticket ticket, DialGate::Outcome outcome) {
  if (dialling_.erase(ticket) > 0) {
    gate_.Ended(outcome, clock_.Now());
    return Schedule();
  }
  std::erase_if(waiting_, [ticket](const Waiting& waiting) { return waiting.ticket == ticket; });
}

void NodeDials::Shutdown() {
  shut_down_ = true;
  waiting_.clear();
  timer_.cancel();
}

void NodeDials::Schedule() {
  if (scheduled_ || shut_down_) return;
  scheduled_ = true;
  asio::post(io_, [weak = weak_from_this()] {
    if (const std::shared_ptr<NodeDials> self = weak.lock()) {
      self->scheduled_ = false;
      self->Pump();
    }
  });
}

void NodeDials::Pump() {
  while (!waiting_.empty() && !shut_down_) {
    const Instant now = clock_.Now();
    const std::optional<Instant> next = gate_.Next(now);
    if (!next) return;  // until a dial ends
    if (*next > now) {
      timer_.expires_after(std::chrono::ceil<std::chrono::milliseconds>(*next - now));
      timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
        const std::shared_ptr<NodeDials> self = weak.lock();
        if (!error && self) self->Pump();
      });
      return;
    }
    Waiting waiting = std::move(waiting_.front());
    waiting_.pop_front();
    gate_.Started();
    dialling_.insert(waiting.ticket);
    if (!waiting.dial() && dialling_.erase(waiting.ticket) > 0) {
      gate_.Ended(DialGate::Outcome::kAbandoned, now);
    }
  }
}

}  // namespace brindlex::proxy
