/*
 * Reads the local offset and the uptime from the C library.
 */
#include <ctime>

#include "base/time.h"

namespace brindlex {

std::chrono::minutes LocalOffset(WallTime time) {
  const std::time_t seconds = UnixSeconds(time);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes.
  return std::chrono::minutes(local.tm_gmtoff / 60);
}

Duration ReadUptime() {
  timespec now{};
  // CLOCK_MONOTONIC would stand still during suspend.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + Duration(now.tv_nsec);
}

}  // namespace brindlex
