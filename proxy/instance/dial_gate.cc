#include "proxy/instance/dial_gate.h"

#include <algorithm>

#include "base/error.h"

namespace brindlex::proxy {

std::optional<Instant> DialGate::Next(Instant now) const {
  if (opening_ >= (failures_ == 0 ? kAtOnce : 1)) return std::nullopt;
  if (failures_ == 0) return now;
  return std::max(now, failed_at_ + Pause());
}

void DialGate::Ended(Outcome outcome, Instant now) {
  CHECK(opening_ > 0);
  --opening_;
  switch (outcome) {
    case Outcome::kEstablished:
      failures_ = 0;
      break;
    case Outcome::kFailed:
      ++failures_;
      failed_at_ = now;
      break;
    case Outcome::kAbandoned:
      break;
  }
}

Duration DialGate::Pause() const {
  Duration pause = kFirstPause;
  for (int i = 1; i < failures_ && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

}  // namespace brindlex::proxy
