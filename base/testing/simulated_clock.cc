/*
 * Moves simulated time from one due timer to the next. AdvanceUntil settles, tests its condition
 * and then jumps; Settle alternates between waiting for the activity to go idle and running a
 * single timer.
 */
#include "base/testing/simulated_clock.h"

#include <algorithm>

namespace brindlex {

SimulatedClock::SimulatedClock(Mode mode) : now_(Instant(std::chrono::years(10))) {
  SetWall(std::chrono::sys_days(std::chrono::year(2026) / 1 / 15) + 12h);
  if (mode == kLockstep) Activity::Current() = {.group = &activity_};
}

SimulatedClock::~SimulatedClock() {
  activity_.WaitUntilIdle();
  Activity::Current() = outer_;
}

void SimulatedClock::Advance(Duration duration) {
  AdvanceUntil([] { return false; }, duration);
}

bool SimulatedClock::AdvanceUntil(const std::function<bool()>& condition, Duration limit) {
  const Instant end = Now() + limit;
  for (Settle(); !condition(); Settle()) {
    if (Now() >= end) return false;
    const std::lock_guard lock(mutex_);
    // With 10 s to pass and timers due after 3 s and 12 s, time stops at 3 s, then at 10 s.
    now_ = std::clamp(NextDueLocked().value_or(end), Now(), end);
  }
  return true;
}

void SimulatedClock::Suspend(Duration duration) {
  Settle();
  // One jump, with no stop at the timers in between, so they all see the later time.
  now_ = Now() + duration;
  Settle();
}

void SimulatedClock::Settle() {
  while (true) {
    activity_.WaitUntilIdle();
    std::unique_lock lock(mutex_);
    // A timer may wake threads, so idleness is awaited again before the next one runs.
    if (!RunOneDue(lock, Now())) return;
  }
}

void SimulatedClock::WaitForTimer(Duration horizon) {
  std::unique_lock lock(mutex_);
  earliest_changed_.wait(lock, [&] {
    const std::optional<Instant> due = NextDueLocked();
    return due && *due - Now() <= horizon;
  });
}

}  // namespace brindlex
