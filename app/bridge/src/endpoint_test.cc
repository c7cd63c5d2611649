/*
 * Checks the retry loop of DialWhileBusy on simulated time, one table row per course of events.
 * The test's dialer records the time of each try and answers busy, an error or a connection as the
 * row says. The call runs on a thread of its own while the test moves the clock on, and the
 * results are read after that thread has ended.
 */
#include "app/bridge/src/endpoint.h"

#include <gtest/gtest.h>

#include "base/testing/simulated_clock.h"
#include "base/thread.h"

namespace brindlex::bridge {
namespace {

class Opened final : public os::Connection {
 public:
  Result<size_t> Read(const Context& /*ctx*/, MutableBytes /*out*/) override {
    return os::kErrEndOfStream;
  }
  Result<> Write(const Context& /*ctx*/, Bytes /*bytes*/) override { return os::kErrClosed; }
  void Close() override {}
  std::string User() const override { return ""; }
};

struct BusyCase {
  std::string_view name;
  int busy;                     // how many tries in a row find the pipe busy
  std::optional<Error> then;    // what the try after those gives; none for a connection
  Duration patience;            // how long the caller waits in all
  std::optional<Error> wanted;  // the kind of failure, or none for a connection
  int tries;
  // Measured from the start to the last try, not to the return: a pause cut short by the deadline
  // is not in it.
  Duration taken;
};

void PrintTo(const BusyCase& row, std::ostream* out) { *out << row.name; }

class DialWhileBusyTest : public testing::TestWithParam<BusyCase> {};

TEST_P(DialWhileBusyTest, TriesAgainAfterAPauseAFewTimes) {
  const BusyCase& row = GetParam();
  SimulatedClock clock(SimulatedClock::kLockstep);
  std::vector<Instant> tries;
  const Dialer dial = [&]() -> Result<std::unique_ptr<os::Connection>> {
    tries.push_back(clock.Now());
    // Wrapped with a context, so the loop must recognize busy through Is rather than by the bare
    // error.
    if (std::ssize(tries) <= row.busy) return os::kErrBusy.Wrap("open pipe");
    if (row.then) return *row.then;
    return std::make_unique<Opened>();
  };

  const Instant start = clock.Now();
  std::optional<Result<std::unique_ptr<os::Connection>>> opened;
  const Thread caller([&] {
    const CancelContext patience({}, clock, row.patience);
    opened = DialWhileBusy(patience, clock, dial);
  });
  ASSERT_TRUE(clock.AdvanceUntil([&] { return !caller.running(); }, 1min));

  if (row.wanted) {
    EXPECT_TRUE(opened->Is(*row.wanted)) << (*opened ? "connected" : opened->error().text());
  } else {
    EXPECT_TRUE(*opened) << opened->error().text();
  }
  ASSERT_EQ(std::ssize(tries), row.tries);
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_EQ(tries[i] - tries[i - 1], 50ms) << i;
  EXPECT_EQ(tries.back() - start, row.taken);
}

// In "busy40" the 41st and last try connects, after 40 pauses of 50 ms. In "busy41" that same try
// is still busy and its error comes back. In "patienceEnds" the tries fall at 0, 50 and 100 ms,
// and the pause that would last until 150 ms runs into the 120 ms limit.
INSTANTIATE_TEST_SUITE_P(
    Rows, DialWhileBusyTest,
    testing::Values(
        BusyCase{"free", 0, std::nullopt, 5s, std::nullopt, 1, 0ms},
        BusyCase{"busy40", 40, std::nullopt, 5s, std::nullopt, 41, 2000ms},
        BusyCase{"busy41", 41, std::nullopt, 5s, os::kErrBusy, 41, 2000ms},
        BusyCase{"alwaysBusy", 1000, std::nullopt, 5s, os::kErrBusy, 41, 2000ms},
        BusyCase{"busyThenGone", 3, os::kErrNotExist, 5s, os::kErrNotExist, 4, 150ms},
        BusyCase{"gone", 0, os::kErrNotExist, 5s, os::kErrNotExist, 1, 0ms},
        BusyCase{"deniedIsNoBusy", 0, os::kErrPermission, 5s, os::kErrPermission, 1, 0ms},
        BusyCase{"patienceEnds", 1000, std::nullopt, 120ms, kErrDeadlineExceeded, 3, 100ms}),
    [](const testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlex::bridge
