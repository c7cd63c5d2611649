#include "brindlewg/replay/filter.h"

#include <gtest/gtest.h>

#include <utility>

namespace brindlex::replay {
namespace {

TEST(FilterTest, AcceptsEachCounterOnceWithinTheWindowAndBelowTheLimit) {
  constexpr uint64_t kLimit = 1'000'000;
  constexpr uint64_t kWindow = 8128;
  const std::pair<uint64_t, bool> arrivals[] = {
      {0, true},
      {0, false},
      {9, true},
      {8, true},
      {8, false},
      {8192 + 9, true},  // shares its bit with 9
      {50'000, true},
      {50'000 - kWindow, true},
      {50'000 - kWindow - 1, false},
      {kLimit, false},
      {49'999, true},  // the refused counter did not move the window
      {kLimit - 1, true},
  };
  Filter filter;
  for (const auto& [counter, accepted] : arrivals) {
    EXPECT_EQ(filter.ValidateCounter(counter, kLimit), accepted) << counter;
  }
}

}  // namespace
}  // namespace brindlex::replay
