#include "base/clock.h"

#include <algorithm>

#include "base/thread_name.h"

namespace brindlex {
namespace {

// Added to the machine's uptime, so that a default Instant is long ago even just after a boot.
constexpr Duration kEpochAge = std::chrono::years(10);

// The system's timed waits stand still while the machine sleeps. Looking again this often lets a
// timer that fell due meanwhile run soon after waking.
constexpr Duration kLongestWait = 1s;

class SystemClock final : public Clock {
 public:
  Instant Now() const override { return Instant(kEpochAge + ReadUptime()); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

 private:
  [[noreturn]] void Run() {
    NameThisThread("clock.timers");
    std::unique_lock lock(mutex_);
    while (true) {
      if (RunOneDue(lock, Now())) continue;
      if (const std::optional<Instant> due = NextDueLocked()) {
        earliest_changed_.wait_for(lock, std::min(*due - Now(), kLongestWait));
      } else {
        earliest_changed_.wait(lock);
      }
    }
  }

  std::thread thread_{[this] { Run(); }};
};

}  // namespace

Clock& Clock::System() {
  // Never destroyed: other threads may still use timers while the process exits.
  static Clock* const clock = std::make_unique<SystemClock>().release();
  return *clock;
}

Result<> Clock::Sleep(const Context& ctx, Duration duration) {
  if (ctx.Done()) return ctx.Err();
  if (duration <= Duration::zero()) return {};
  Alarm alarm(*this, duration);
  if (Select(ctx, alarm).Is(ctx)) return ctx.Err();
  return {};
}

std::optional<Instant> Clock::NextDueLocked() const {
  return queue_.empty() ? std::nullopt : std::optional(queue_.begin()->first);
}

bool Clock::RunOneDue(std::unique_lock<std::mutex>& lock, Instant now) {
  if (queue_.empty() || queue_.begin()->first > now) return false;
  Timer* timer = queue_.begin()->second;
  timer->StopLocked();
  running_ = timer;
  runner_ = std::this_thread::get_id();

  lock.unlock();
  timer->expired_();
  lock.lock();

  running_ = nullptr;
  finished_.notify_all();
  return true;
}

void Timer::Start(Duration delay) {
  const Instant now = clock_.Now();
  StartAt(now + std::min(delay, Instant::max() - now));
}

void Timer::StartAt(Instant due) {
  const std::lock_guard lock(clock_.mutex_);
  StopLocked();
  entry_ = clock_.queue_.emplace(due, this);
  if (*entry_ == clock_.queue_.begin()) clock_.earliest_changed_.notify_one();
}

bool Timer::Stop() {
  const std::lock_guard lock(clock_.mutex_);
  return StopLocked();
}

void Timer::StopAndWait() {
  std::unique_lock lock(clock_.mutex_);
  // The running function may set the timer again, so it is stopped after every wait.
  clock_.finished_.wait(lock, [this] {
    StopLocked();
    return clock_.running_ != this || clock_.runner_ == std::this_thread::get_id();
  });
}

bool Timer::pending() const {
  const std::lock_guard lock(clock_.mutex_);
  return entry_.has_value();
}

bool Timer::StopLocked() {
  if (!entry_) return false;
  clock_.queue_.erase(*entry_);
  entry_.reset();
  return true;
}

void Alarm::Reset(Duration delay) {
  Stop();
  if (delay <= Duration::zero()) {
    rang_.Notify();
  } else {
    timer_.Start(delay);
  }
}

void Alarm::Stop() {
  timer_.StopAndWait();
  rang_.Clear();
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock),
      period_(period),
      due_(clock.Now() + period),
      timer_(clock, [this] { Tick(); }) {
  CHECK(period > Duration::zero());
  timer_.StartAt(due_);
}

void Ticker::Tick() {
  due_ += period_ * (1 + clock_.Since(due_) / period_);
  timer_.StartAt(due_);
  ticked_.Notify();
}

}  // namespace brindlex
