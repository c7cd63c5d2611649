/*
 * Reads the local offset through the C runtime and the uptime from the performance counter.
 */
#include <windows.h>

#include <ctime>

#include "base/time.h"

namespace brindlex {

std::chrono::minutes LocalOffset(WallTime time) {
  const __time64_t seconds = UnixSeconds(time);
  std::tm local{};
  if (_localtime64_s(&local, &seconds) != 0) return {};
  // Reading the local fields back as UTC leaves the offset: two hours ahead gives 7200 / 60 = 120.
  return std::chrono::minutes((_mkgmtime64(&local) - seconds) / 60);
}

// The performance counter runs on through standby and hibernation.
Duration ReadUptime() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  // Multiplying the whole counter by 1e9 would overflow far sooner than the remainder does. At 10
  // MHz, 25000000 gives 2 s + 500 ms.
  return std::chrono::seconds(counter.QuadPart / frequency.QuadPart) +
         Duration(1s) * (counter.QuadPart % frequency.QuadPart) / frequency.QuadPart;
}

}  // namespace brindlex
