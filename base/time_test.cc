/*
 * Pins the text forms of durations and times, and the clamping at both ends of the range.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "base/testing/results.h"

namespace brindlex {
namespace {

TEST(TimeTest, FormatsDurations) {
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"}, {1500ns, "1.5µs"}, {-250ms, "-250ms"}, {90s, "1m30s"}, {1h + 500ms, "1h0m0.5s"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(FormatDuration(duration), text);
}

TEST(TimeTest, ReadsRfc3339AndClampsWhatDoesNotFit) {
  const WallTime time = Must(ParseRfc3339("2024-02-29T23:30:00.1234567891-01:30"));
  // 23:30 at -01:30 is 01:00 UTC on 1 March; the floor drops the fraction.
  EXPECT_EQ(UnixSeconds(time), 1709254800);
  EXPECT_EQ(FormatRfc3339(time, Fraction::kMillis, -90min), "2024-02-29T23:30:00.123-01:30");
  EXPECT_EQ(Must(ParseRfc3339("0001-01-01T00:00:00Z")), WallTime());
  EXPECT_GT(Must(ParseRfc3339("9999-12-31T23:59:59Z")), time);

  // In order: empty, no such day, hour 24, no offset, a point without digits, a fraction without
  // an offset, a space for the T.
  for (const char* text :
       {"", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:00:00",
        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.5", "2024-01-01 00:00:00Z"}) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
}

}  // namespace
}  // namespace brindlex
