/*
 * Holds the default periods of the controller and fills the gaps in a partly set Timing.
 */
#include <algorithm>

#include "desktop/service/internal/tunnel/controller.h"

namespace brindlex::tunnel {

Timing Timing::Defaults() {
  Timing timing{
      .tick = 1s,
      .check = 30s,
      .handshake = 10s,
      .fallback = 5s,
      .recovery = 30s,
      .backoff = {1s, 2s, 5s, 10s, 30s, 60s},
      .prove = 15s,
      .verify = 5s,
      .enforce = 5s,
      .settle = 1s,
      .max_recoveries = 3,
      .wake_gap = 15s,
      .step = 30s,
      .progress = 15s,
      .watch = 30s,
      .silence = 20s,
  };
  // Filling derives `doubt`, here (3 + 1) * 30 s + 15 s = 135 s.
  return timing.Filled();
}

Timing Timing::Filled() const {
  // A zero tick marks the whole value as unset, and its other fields are dropped. Defaults sets a
  // tick, so the two calls do not recurse further.
  if (tick == Duration::zero()) return Defaults();
  Timing timing = *this;
  if (timing.fallback == Duration::zero()) timing.fallback = std::min<Duration>(handshake, 5s);
  if (timing.prove == Duration::zero()) timing.prove = 15s;
  if (timing.verify == Duration::zero()) timing.verify = 5s;
  if (timing.enforce == Duration::zero()) timing.enforce = 5s;
  if (timing.step == Duration::zero()) timing.step = 30s;
  if (timing.progress == Duration::zero()) timing.progress = 15s;
  if (timing.watch == Duration::zero()) timing.watch = 30s;
  // Has to follow `prove`, which it adds.
  if (timing.doubt == Duration::zero()) {
    timing.doubt =
        (timing.max_recoveries + 1) * std::max(timing.recovery, timing.check) + timing.prove;
  }
  return timing;
}

}  // namespace brindlex::tunnel
