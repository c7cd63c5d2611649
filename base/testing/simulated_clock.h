#pragma once

#include <atomic>

#include "base/activity.h"
#include "base/clock.h"

namespace brindlex {

// A clock that moves only when the test moves it. Timers run on the thread that does so, each at
// exactly its time. Only one thread moves it.
class SimulatedClock final : public Clock {
 public:
  enum Mode {
    // Time moves at once, whatever other threads are doing.
    kFreeRunning,

    // Time moves only while every Thread that the constructing thread starts from now on, directly
    // or not, is waiting in a Select, which makes a test of many threads deterministic. Those
    // threads must end before the clock does, and none may block for long in any other way: not on
    // a socket or condition variable, nor on a mutex whose holder is waiting.
    kLockstep,
  };

  explicit SimulatedClock(Mode mode = kFreeRunning);
  ~SimulatedClock() override;

  Instant Now() const override { return now_; }
  WallTime WallNow() const override {
    return WallTime(Now().time_since_epoch() + wall_offset_.load());
  }

  // Lets `duration` pass.
  void Advance(Duration duration);

  // Lets time pass until `condition` holds, for at most `limit`. Returns whether it came to hold.
  bool AdvanceUntil(const std::function<bool()>& condition, Duration limit);

  // Skips `duration` as a sleeping machine does: every timer that fell due runs late, on waking.
  void Suspend(Duration duration);

  // Changes the calendar without any time passing.
  void SetWall(WallTime time) { wall_offset_ = time.time_since_epoch() - Now().time_since_epoch(); }

  // Runs what is due and, in lockstep, waits until all threads have done what they can.
  void Settle();

  // Waits until some timer is set to run within `horizon`. This is how a free-running test learns
  // that another thread has begun to sleep.
  void WaitForTimer(Duration horizon = Duration::max());

 private:
  const Activity::Membership outer_ = Activity::Current();
  Activity activity_;
  std::atomic<Instant> now_;
  std::atomic<Duration> wall_offset_;
};

}  // namespace brindlex
