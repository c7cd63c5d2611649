/*
 * Exercises contexts, timers, alarms and tickers, including callbacks that drop or restart
 * themselves. Simulated time moves only when a test advances or suspends it, so deadlines can be
 * probed to the nanosecond. The last test uses the system clock and bounds elapsed time only from
 * below, since a real timer may run late.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "base/thread.h"

namespace brindlex {
namespace {

TEST(ContextTest, EndsWithItsParentAndKeepsTheFirstCause) {
  const Error cause("user left");
  const CancelContext parent;
  const auto child = WithCancel(parent);
  int calls = 0;
  const auto registration = child.OnDone([&] { ++calls; });
  EXPECT_OK(child.Check());

  parent.Cancel(cause);
  // The first ending has already been stored, so this one returns early and leaves both error and
  // cause alone.
  child.Cancel(Error("too late"));
  EXPECT_TRUE(child.Err().Is(kErrCanceled));
  EXPECT_TRUE(child.Cause().Is(cause));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(WithCancel(parent).Done());
}

TEST(ContextTest, EndsAtTheEarliestDeadlineOrWithItsOwner) {
  SimulatedClock clock;
  const auto outer = WithTimeout({}, clock, 5s);
  const auto inner = WithTimeout(outer, clock, 1min);
  EXPECT_EQ(inner.Deadline(), clock.Now() + 5s);

  // The copy is a plain Context that shares the state but does not own it. The temporary owner
  // dies at the end of this statement and cancels that state.
  const Context orphan = WithCancel(outer);
  EXPECT_TRUE(orphan.Done());

  clock.Advance(5s - 1ns);
  EXPECT_FALSE(inner.Done());
  clock.Advance(1ns);
  EXPECT_TRUE(inner.Check().Is(kErrDeadlineExceeded));
}

TEST(ContextTest, ARegistrationRunsOnceAndItsEndWaitsForARunningCall) {
  const CancelContext ended;
  ended.Cancel();
  int late_calls = 0;
  {
    // The context has already ended, so the constructor makes the call itself and lets go of the
    // state. The destructor then has nothing to remove.
    const auto late = ended.OnDone([&] { ++late_calls; });
  }
  EXPECT_EQ(late_calls, 1);

  const CancelContext ctx;
  std::optional<Context::Registration> self;
  self.emplace(ctx, [&] { self.reset(); });  // may drop itself without waiting for itself
  Event entered;
  Event release;
  std::atomic<bool> finished = false;
  std::optional<Context::Registration> slow;
  slow.emplace(ctx, [&] {
    entered.Set();
    release.Wait();
    finished = true;
  });
  Thread canceler([&] { ctx.Cancel(); });

  entered.Wait();
  // The slow call is under way by now. Whether the reset comes before or after the release, it may
  // return only once the call has finished.
  Thread dropper([&] {
    slow.reset();
    EXPECT_TRUE(finished);
  });
  release.Set();
  dropper.Join();
  canceler.Join();
  EXPECT_FALSE(self.has_value());
}

TEST(ClockTest, LockstepGivesEveryThreadItsExactTimes) {
  SimulatedClock clock(SimulatedClock::kLockstep);
  const Instant start = clock.Now();
  std::vector<Duration> seen;
  const CancelContext ctx;
  const Thread worker([&] {
    Ticker ticker(clock, 10s);
    while (Select(ctx, ticker).Is(ticker)) {
      // The nested thread puts a sleeper in the clock that the ticker's own thread merely joins:
      // the tick at 10s is recorded at 13s.
      Thread([&] { clock.Sleep(ctx, 3s).IgnoreError(); }).Join();
      seen.push_back(clock.Since(start));
    }
  });

  clock.Advance(25s);
  clock.Suspend(1h);  // the missed ticks count as one
  // The clock stands at 1h 25s after the suspension. The single late tick plus the 3s sleep gives
  // 1h 28s, within this advance.
  clock.Advance(4s);
  EXPECT_EQ(seen, (std::vector<Duration>{13s, 23s, 1h + 28s}));
  ctx.Cancel();
}

TEST(ClockTest, ResettingAnAlarmForgetsAnUnseenExpiry) {
  SimulatedClock clock;
  Alarm alarm(clock, 1s);
  clock.Advance(1s);
  // The expiry at 1s was never selected, so the reset must clear the notification as well as set
  // the timer again.
  alarm.Reset(1s);
  EXPECT_FALSE(TrySelect(alarm));
  clock.Advance(1s);
  EXPECT_TRUE(TrySelect(alarm));
  EXPECT_FALSE(TrySelect(alarm));
}

TEST(ClockTest, SystemTimersRunLateRatherThanEarlyAndStopWhileRearming) {
  Clock& clock = Clock::System();
  const Instant start = clock.Now();
  EXPECT_OK(clock.Sleep({}, 20ms));
  EXPECT_GE(clock.Since(start), 20ms);

  Event ran;
  Timer timer(clock, [&] {
    // Restarting before the event is set means the timer has been armed again at least once when
    // the test goes on to stop it.
    timer.Start(0s);
    ran.Set();
  });
  timer.Start(0s);
  ran.Wait();
  timer.StopAndWait();
  EXPECT_FALSE(timer.pending());
}

}  // namespace
}  // namespace brindlex
