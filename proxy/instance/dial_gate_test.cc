// Connections to the node start a few at once while it answers, and one at a time after growing
// pauses while it does not, so that applications that keep trying cannot make a storm of them.

#include "proxy/instance/dial_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindlex::proxy {
namespace {

using Outcome = DialGate::Outcome;

constexpr Instant kStart = Instant() + 1000h;

// The times at which dials start within `span` while applications always want one more, each
// ending at once with what `outcome` says of the n-th.
std::vector<Duration> Starts(Duration span, Outcome (*outcome)(size_t n)) {
  DialGate gate;
  std::vector<Duration> starts;
  for (Instant now = kStart; now < kStart + span;) {
    const std::optional<Instant> next = gate.Next(now);
    if (!next || *next >= kStart + span) break;
    now = *next;
    gate.Started();
    starts.push_back(now - kStart);
    gate.Ended(outcome(starts.size() - 1), now);
  }
  return starts;
}

TEST(DialGateTest, PausesLongerAfterEachFailureInARow) {
  // A node that cannot be reached is dialled eight times in 20 s, however often it is asked to be.
  EXPECT_EQ(Starts(20s, [](size_t) { return Outcome::kFailed; }),
            (std::vector<Duration>{0ms, 250ms, 750ms, 1750ms, 3750ms, 7750ms, 12750ms, 17750ms}));
  // One connection that is established starts the pauses again from the shortest.
  EXPECT_EQ(Starts(3s, [](size_t n) { return n == 2 ? Outcome::kEstablished : Outcome::kFailed; }),
            (std::vector<Duration>{0ms, 250ms, 750ms, 750ms, 1000ms, 1500ms, 2500ms}));
  // One that its owner gave up on says nothing of the node.
  EXPECT_EQ(Starts(1s, [](size_t n) { return n == 1 ? Outcome::kAbandoned : Outcome::kFailed; }),
            (std::vector<Duration>{0ms, 250ms, 250ms, 750ms}));
}

TEST(DialGateTest, LetsAFewOpenAtOnceAndOnlyOneWhileTheNodeFails) {
  DialGate gate;
  for (size_t i = 0; i < DialGate::kAtOnce; ++i) {
    ASSERT_EQ(gate.Next(kStart), kStart);
    gate.Started();
  }
  EXPECT_EQ(gate.Next(kStart), std::nullopt);
  gate.Ended(Outcome::kEstablished, kStart);
  EXPECT_EQ(gate.Next(kStart), kStart);

  // Once one failed, the others that are still opening hold back the next until they end.
  gate.Ended(Outcome::kFailed, kStart);
  EXPECT_EQ(gate.Next(kStart), std::nullopt);
  for (size_t i = 2; i < DialGate::kAtOnce; ++i) gate.Ended(Outcome::kAbandoned, kStart);
  EXPECT_EQ(gate.Next(kStart), kStart + DialGate::kFirstPause);
  EXPECT_EQ(gate.Next(kStart + 1s), kStart + 1s);
}

}  // namespace
}  // namespace brindlex::proxy
