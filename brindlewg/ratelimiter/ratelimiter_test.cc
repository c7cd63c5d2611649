#include "brindlewg/ratelimiter/ratelimiter.h"

#include <gtest/gtest.h>

#include "base/testing/simulated_clock.h"

namespace brindlex::ratelimiter {
namespace {

TEST(RatelimiterTest, HoldsAFloodToItsRateSparesOthersAndForgetsTheIdle) {
  SimulatedClock clock;
  Ratelimiter limiter(clock);

  int admitted = 0;
  for (int i = 0; i < 2000; ++i) {
    admitted += limiter.Allow(IpAddr::V4(192, 0, 2, 1));
    clock.Advance(1ms);
  }
  EXPECT_NEAR(admitted, 5 + 2 * 20, 1);
  EXPECT_TRUE(limiter.Allow(IpAddr::V4(192, 0, 2, 2)));

  clock.Advance(3s);
  EXPECT_EQ(limiter.size(), 0U);
}

}  // namespace
}  // namespace brindlex::ratelimiter
