#pragma once

#include <concepts>

#include "base/time.h"

namespace brindlex::sync {

// Tells the processor that this is one turn of a busy wait.
inline void Pause() { __builtin_ia32_pause(); }

// Polls `condition` for at most `limit` and returns whether it came to hold. The time is the
// machine's own: a spin trades processor time for a wake-up, which no simulated clock has a say in.
template <std::predicate Condition>
bool SpinUntil(Duration limit, Condition condition) {
  if (condition()) return true;

  const Duration end = ReadUptime() + limit;
  do {
    Pause();
    if (condition()) return true;
  } while (ReadUptime() < end);
  return false;
}

}  // namespace brindlex::sync
