#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/select.h"
#include "base/time.h"

namespace brindlex {

class Timer;

// The source of all time. Safe on any thread; it must outlive its timers.
class Clock {
 public:
  // The machine's clock, which lives as long as the process.
  static Clock& System();

  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual Instant Now() const = 0;
  virtual WallTime WallNow() const = 0;

  Duration Since(Instant then) const { return Now() - then; }

  // Waits for `duration`, or fails with the context's error as soon as that ends.
  Result<> Sleep(const Context& ctx, Duration duration);

 protected:
  Clock() = default;

  // When the earliest timer is due. Needs `mutex_`.
  std::optional<Instant> NextDueLocked() const;

  // Runs the earliest timer if it is due at `now`, and returns whether it was. `lock` holds
  // `mutex_` and is released meanwhile. One thread at a time.
  bool RunOneDue(std::unique_lock<std::mutex>& lock, Instant now);

  std::mutex mutex_;
  std::condition_variable earliest_changed_;

 private:
  friend class Timer;
  using Queue = std::multimap<Instant, Timer*>;

  Queue queue_;
  const Timer* running_ = nullptr;
  std::thread::id runner_;
  std::condition_variable finished_;
};

// Calls a function once its time has come. All timers of a clock share one thread, so the function
// must not wait for long. It may start or stop any timer, but not destroy its own. Safe on any
// thread.
class Timer {
 public:
  Timer(Clock& clock, std::function<void()> expired)
      : clock_(clock), expired_(std::move(expired)) {}
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { StopAndWait(); }

  // Sets the timer, replacing any earlier setting.
  void Start(Duration delay);
  void StartAt(Instant due);

  // Returns whether the timer was still pending. A call that has already begun carries on.
  bool Stop();

  // Also waits out a call that has begun on another thread, so the caller must hold no lock that
  // the function takes.
  void StopAndWait();

  bool pending() const;

 private:
  friend class Clock;

  bool StopLocked();

  Clock& clock_;
  const std::function<void()> expired_;
  std::optional<Clock::Queue::iterator> entry_;  // guarded by the clock's mutex
};

// A timer to wait for in a Select, where it is ready once for each expiry. One thread at a time.
class Alarm {
 public:
  explicit Alarm(Clock& clock) : timer_(clock, [this] { rang_.Notify(); }) {}
  Alarm(Clock& clock, Duration delay) : Alarm(clock) { Reset(delay); }

  // Both forget an expiry that nobody has seen yet.
  void Reset(Duration delay);
  void Stop();

  SelectCase AsCase() { return rang_.AsCase(); }

 private:
  Notifier rang_;
  Timer timer_;
};

// Ready in a Select once every period. Ticks that nobody took in time count as one.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);

  SelectCase AsCase() { return ticked_.AsCase(); }

 private:
  void Tick();

  Clock& clock_;
  const Duration period_;
  Instant due_;
  Notifier ticked_;
  Timer timer_;
};

}  // namespace brindlex
