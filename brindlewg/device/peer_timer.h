#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace brindlex::device {

// A timer that can be set and cleared for every packet. Both only write a deadline; the clock's own
// timer is touched when the deadline moves closer, and otherwise looks again when it runs. Safe on
// any thread.
class PeerTimer {
 public:
  // `expired` runs on the clock's thread, and is given the delay that the timer was last set to.
  PeerTimer(Clock& clock, std::function<void(Duration)> expired)
      : clock_(clock), expired_(std::move(expired)), timer_(clock, [this] { Look(); }) {}

  // Replaces any earlier setting. A delay of zero leaves the timer unset.
  void Mod(Duration delay);
  void Del();

  // Also waits for a running `expired`, so the caller must hold no lock that it takes.
  void DelSync();

  bool IsPending() const { return due_.load() != kNever; }

 private:
  static constexpr Instant kNever = Instant::max();

  void LookBy(Instant time);
  void Look();

  Clock& clock_;
  const std::function<void(Duration)> expired_;
  std::atomic<Instant> due_ = kNever;
  std::atomic<Duration> delay_{};

  std::mutex mutex_;                         // orders the settings of `timer_`
  std::atomic<Instant> next_look_ = kNever;  // when `timer_` runs
  Timer timer_;
};

}  // namespace brindlex::device
