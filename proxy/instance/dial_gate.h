#pragma once

#include <cstddef>
#include <optional>

#include "base/time.h"

namespace brindlex::proxy {

// When connections to the node may start. While the node answers, a few may be opening at once;
// after a failure, one at a time, each after a pause that doubles with every failure in a row up
// to kLongestPause, so that a node that cannot be reached is not dialled in a storm by every
// connection the applications keep opening. A connection that is established ends the pauses.
// Holds no clock: the caller says what time it is. One thread at a time.
class DialGate {
 public:
  static constexpr size_t kAtOnce = 8;
  static constexpr Duration kFirstPause = 250ms;
  static constexpr Duration kLongestPause = 5s;

  enum class Outcome {
    kEstablished,
    kFailed,
    kAbandoned,  // its owner gave it up before it was either
  };

  // When the next dial may start: `now` or later; none while as many are opening as may be, until
  // one of them ends.
  std::optional<Instant> Next(Instant now) const;

  void Started() { ++opening_; }
  // A dial that started has ended.
  void Ended(Outcome outcome, Instant now);

  int failures() const { return failures_; }

 private:
  Duration Pause() const;

  size_t opening_ = 0;
  int failures_ = 0;  // in a row
  Instant failed_at_;
};

}  // namespace brindlex::proxy
