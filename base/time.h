#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlex {

using namespace std::chrono_literals;  // NOLINT(google-build-using-namespace)

using Duration = std::chrono::nanoseconds;

// The scale of Instant. Read it through a Clock.
struct Uptime {
  using duration = Duration;
};

// A moment on a scale that never steps back and keeps counting while the machine sleeps. No clock
// ever reads the default value, which therefore stands for "never" and lies years in the past.
using Instant = std::chrono::time_point<Uptime, Duration>;

// A moment on the calendar, which the user can change. The default value stands for "not set".
using WallTime = std::chrono::sys_time<Duration>;

inline int64_t UnixSeconds(WallTime time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}
inline int64_t UnixMillis(WallTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

// Whole milliseconds, rounded towards zero.
inline int64_t Millis(Duration duration) { return duration / 1ms; }

// Times outside the years 1900 to 2189 are clamped, so that no difference of two can overflow: the
// early ones to "not set", the late ones to the end of the range.
WallTime FromUnixSeconds(int64_t seconds);

// "1h2m3.5s", "250ms", "0s".
std::string FormatDuration(Duration duration);

enum class Fraction { kNone, kMillis, kShortest };

// RFC 3339, on a clock that is `offset` ahead of UTC.
std::string FormatRfc3339(WallTime time, Fraction fraction = Fraction::kNone,
                          std::chrono::minutes offset = {});

// Clamps as FromUnixSeconds does.
Result<WallTime> ParseRfc3339(std::string_view text);

// How far this machine's time zone is ahead of UTC at `time`.
std::chrono::minutes LocalOffset(WallTime time);

// The machine's own reading of the time since it started, sleep included. Use a Clock instead.
Duration ReadUptime();

}  // namespace brindlex
