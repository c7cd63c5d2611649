#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/select.h"

namespace brindlex {

inline const Error kErrChannelClosed{"channel is closed"};

// A first-in, first-out queue between threads. With no capacity, a value passes only when a sender
// and a receiver meet. After Close, receivers drain what is queued and senders fail.
template <typename T>
class Channel final : public Selectable {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  ~Channel() override = default;

  // Each returns whether the value was taken.
  bool Send(T value) { return Offer(std::move(value), /*wait=*/true); }
  bool TrySend(T value) { return Offer(std::move(value), /*wait=*/false); }

  // Fails with the context's error or with kErrChannelClosed.
  Result<> Send(const Context& ctx, T value) {
    std::optional<T> slot(std::move(value));
    if (Select(ctx, Sending(slot)).Is(ctx)) return ctx.Err();
    if (slot) return kErrChannelClosed;
    return {};
  }

  // Each returns nothing once the channel is closed and empty; the one with a context also when
  // that ends, and TryReceive also when it would have to wait.
  std::optional<T> Receive() { return Receive(Context()); }
  std::optional<T> Receive(const Context& ctx) {
    std::optional<T> slot;
    Select(ctx, Receiving(slot));
    return slot;
  }
  std::optional<T> TryReceive() {
    std::optional<T> slot;
    TrySelect(Receiving(slot));
    return slot;
  }

  void Close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    WakeAllLocked();
  }

  size_t size() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Cases for Select. A closed channel is always ready, and leaves the slot as it was: Receiving
  // empties the slot first and fills it on success, and Sending empties it on success.
  SelectCase Receiving(std::optional<T>& slot) {
    slot.reset();
    return {.source = this, .slot = &slot};
  }
  SelectCase Sending(std::optional<T>& slot) {
    return {.source = this, .slot = &slot, .sending = true};
  }

  // The channel itself, as a case, receives a value and drops it.
  SelectCase AsCase() { return {.source = this}; }

 private:
  bool Offer(T value, bool wait) {
    std::optional<T> slot(std::move(value));
    const SelectCase operation = Sending(slot);
    Choose({&operation, 1}, wait);
    return !slot;
  }

  static T TakeFrom(const SelectCase& sender) {
    auto& slot = *static_cast<std::optional<T>*>(sender.slot);
    T value = std::move(*slot);
    slot.reset();
    return value;
  }

  static void GiveTo(const SelectCase& receiver, T value) {
    if (receiver.slot) static_cast<std::optional<T>*>(receiver.slot)->emplace(std::move(value));
  }

  bool TryLocked(const SelectCase& operation) override {
    return operation.sending ? TrySendLocked(operation) : TryReceiveLocked(operation);
  }

  bool TrySendLocked(const SelectCase& sender) {
    if (closed_) return true;
    if (const SelectCase* receiver = WakeOneLocked(/*sending=*/false)) {
      GiveTo(*receiver, TakeFrom(sender));
      return true;
    }
    if (queue_.size() == capacity_) return false;
    queue_.push_back(TakeFrom(sender));
    return true;
  }

  bool TryReceiveLocked(const SelectCase& receiver) {
    if (const SelectCase* sender = WakeOneLocked(/*sending=*/true)) {
      queue_.push_back(TakeFrom(*sender));
    }
    if (queue_.empty()) return closed_;
    GiveTo(receiver, std::move(queue_.front()));
    queue_.pop_front();
    return true;
  }

  const size_t capacity_;
  std::deque<T> queue_;
  bool closed_ = false;
};

// Tells a waiting thread that there is something to look at. Any number of notices before it looks
// count as one. Safe on any thread.
class Notifier {
 public:
  void Notify() { pending_.TrySend({}); }

  // Takes back the pending notice, and returns whether there was one.
  bool Clear() { return pending_.TryReceive().has_value(); }

  SelectCase AsCase() { return pending_.AsCase(); }

 private:
  Channel<std::monostate> pending_{1};
};

}  // namespace brindlex
