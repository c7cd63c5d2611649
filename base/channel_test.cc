#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "base/thread.h"

namespace brindlex {
namespace {

TEST(ChannelTest, KeepsOrderAcrossAWaitingSenderAndDrainsAfterClose) {
  SimulatedClock clock(SimulatedClock::kLockstep);
  Channel<std::unique_ptr<int>> channel(1);
  EXPECT_TRUE(channel.TrySend(std::make_unique<int>(1)));
  EXPECT_FALSE(channel.TrySend(std::make_unique<int>(0)));
  const Thread sender([&] {
    EXPECT_TRUE(channel.Send(std::make_unique<int>(2)));
    EXPECT_TRUE(channel.Send(Context(), std::make_unique<int>(3)).Is(kErrChannelClosed));
  });

  clock.Settle();
  EXPECT_EQ(*channel.Receive().value(), 1);
  clock.Settle();
  channel.Close();
  EXPECT_EQ(*channel.Receive().value(), 2);
  EXPECT_FALSE(channel.Receive());
}

TEST(ChannelTest, UnbufferedSendNeedsAReceiverAndCanBeCancelled) {
  Channel<int> channel;
  EXPECT_FALSE(channel.TrySend(1));

  const CancelContext ctx;
  Thread sender([&] { EXPECT_TRUE(channel.Send(ctx, 2).Is(kErrCanceled)); });
  ctx.Cancel();
  sender.Join();
  EXPECT_FALSE(channel.TryReceive());
}

TEST(SelectTest, StarvesNoReadyCaseAndNeverTakesAnAbsentOne) {
  Event first;
  Event second;
  first.Set();
  second.Set();
  const Event* absent = nullptr;

  int firsts = 0;
  for (int i = 0; i < 1000; ++i) {
    const Chosen chosen = Select(absent, first, second, Context());
    ASSERT_TRUE(chosen.Is(first) || chosen.Is(second));
    firsts += chosen.Is(first);
  }
  EXPECT_NEAR(firsts, 500, 200);
  EXPECT_FALSE(TrySelect(absent, Context()));
}

TEST(SelectTest, DeliversEachValueOnceWhenBothEndsSelect) {
  constexpr int kThreads = 4;
  constexpr int kValues = 2000;
  Channel<int> unbuffered;
  Channel<int> buffered(2);
  std::atomic<int> sum = 0;

  TaskGroup tasks;
  for (int i = 0; i < kThreads; ++i) {
    tasks.Go([&] {
      for (int value = 1; value <= kValues; ++value) {
        std::optional<int> slot = value;
        Select(unbuffered.Sending(slot), buffered.Sending(slot));
      }
    });
    tasks.Go([&] {
      for (int count = 0; count < kValues; ++count) {
        std::optional<int> slot;
        Select(buffered.Receiving(slot), unbuffered.Receiving(slot));
        sum += slot.value();
      }
    });
  }
  tasks.Wait();
  EXPECT_EQ(sum, kThreads * kValues * (kValues + 1) / 2);
}

}  // namespace
}  // namespace brindlex
