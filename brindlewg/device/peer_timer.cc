#include "brindlewg/device/peer_timer.h"

namespace brindlex::device {

void PeerTimer::Mod(Duration delay) {
  if (delay <= Duration::zero()) return Del();

  const Instant due = clock_.Now() + delay;
  delay_.store(delay, std::memory_order_relaxed);

  // Look resets `next_look_` before it reads `due_`, so either it sees this deadline or LookBy sees
  // that no look is coming.
  due_ = due;
  LookBy(due);
}

void PeerTimer::Del() {
  if (IsPending()) due_ = kNever;
}

void PeerTimer::DelSync() {
  Del();
  timer_.StopAndWait();
  Del();
  next_look_ = kNever;
}

void PeerTimer::LookBy(Instant time) {
  if (next_look_.load() <= time) return;

  const std::lock_guard lock(mutex_);
  if (next_look_.load() <= time) return;
  next_look_ = time;
  timer_.StartAt(time);
}

void PeerTimer::Look() {
  next_look_ = kNever;

  Instant due = due_;
  while (due <= clock_.Now()) {
    if (due_.compare_exchange_weak(due, kNever)) return expired_(delay_);
  }
  LookBy(due);
}

}  // namespace brindlex::device
