#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/ip.h"

namespace brindlex::ratelimiter {

// Admits 20 packets a second from each address, in bursts of up to five. It forgets idle addresses,
// and runs no timer while it knows none. Safe on any thread.
class Ratelimiter {
 public:
  explicit Ratelimiter(Clock& clock) : clock_(clock), cleanup_(clock, [this] { ForgetIdle(); }) {}

  // Accounts for one packet.
  [[nodiscard]] bool Allow(const IpAddr& source);

  // How many addresses it remembers.
  size_t size() const;

 private:
  struct Entry {
    Instant last_time;
    Duration tokens;
  };

  void ForgetIdle();

  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<IpAddr, Entry> table_;
  Timer cleanup_;
};

}  // namespace brindlex::ratelimiter
