#pragma once

#include <algorithm>
#include <cstdint>

#include "base/time.h"
#include "brindlewg/device/uint_range.h"

namespace brindlex::device {

// The protocol's times, each a range in seconds that gives way to the standard value while it is
// zero. What is drawn is drawn anew at every call. Safe on any thread.
class Timings {
 public:
  // No two initiations go out closer together than this.
  Duration MinHandshakeInterval() const { return Seconds(RekeyTimeout().lo); }

  Duration RetransmitHandshakeTimeout() const { return Seconds(RekeyTimeout().PickOne()); }
  Duration SendKeepaliveTimeout() const { return Seconds(KeepaliveTimeout().PickOne()); }

  // How long data may go unanswered.
  Duration NewHandshakeTimeout() const {
    return Seconds(uint64_t{KeepaliveTimeout().hi} + RekeyTimeout().PickOne());
  }

  // The age from which a keypair is used in neither direction.
  Duration KeypairLifetime() const { return Seconds(RejectAfterTime().hi); }
  Duration KeyWipeDelay() const { return Seconds(uint64_t{3} * RejectAfterTime().hi); }

  // The ages at which the side that initiated a keypair asks for the next.
  Duration KeyRefreshTimeoutSending() const { return Seconds(Or(rekey_after_time, 120).PickOne()); }
  Duration KeyRefreshTimeoutReceiving() const {
    const Duration margin = Seconds(uint64_t{KeepaliveTimeout().lo} + RekeyTimeout().lo);
    return std::max(Seconds(RejectAfterTime().PickOne()) - margin, Duration::zero());
  }

  uint32_t MaxHandshakeAttempts() const { return Or(max_handshake_attempts, 18).PickOne(); }

  // Capped at decades, so that no sum of a setting and a point in time can overflow.
  static Duration Seconds(uint64_t count) {
    constexpr uint64_t kLongest = uint64_t{1} << 31;
    return std::chrono::seconds(std::min(count, kLongest));
  }

  AtomicUintRange rekey_after_time;
  AtomicUintRange rekey_timeout;
  AtomicUintRange reject_after_time;
  AtomicUintRange keepalive_timeout;
  AtomicUintRange max_handshake_attempts;  // a count

 private:
  static UintRange Or(UintRange setting, uint32_t standard) {
    return setting.IsZero() ? UintRange{standard, standard} : setting;
  }

  UintRange RekeyTimeout() const { return Or(rekey_timeout, 5); }
  UintRange RejectAfterTime() const { return Or(reject_after_time, 180); }
  UintRange KeepaliveTimeout() const { return Or(keepalive_timeout, 10); }
};

}  // namespace brindlex::device
