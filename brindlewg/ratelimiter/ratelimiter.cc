#include "brindlewg/ratelimiter/ratelimiter.h"

#include <algorithm>

namespace brindlex::ratelimiter {
namespace {

constexpr Duration kPacketCost = Duration(1s) / 20;
constexpr Duration kMaxTokens = 5 * kPacketCost;
constexpr Duration kIdleTime = 1s;
constexpr Duration kCleanupPeriod = 1s;

}  // namespace

bool Ratelimiter::Allow(const IpAddr& source) {
  const std::lock_guard lock(mutex_);
  const Instant now = clock_.Now();

  const auto [found, is_new] = table_.try_emplace(source, Entry{now, kMaxTokens - kPacketCost});
  if (is_new) {
    // Starting a timer never waits for a pass, which would be waiting for this lock.
    if (table_.size() == 1) cleanup_.Start(kCleanupPeriod);
    return true;
  }

  Entry& entry = found->second;
  entry.tokens = std::min(entry.tokens + (now - entry.last_time), kMaxTokens);
  entry.last_time = now;
  if (entry.tokens <= kPacketCost) return false;
  entry.tokens -= kPacketCost;
  return true;
}

size_t Ratelimiter::size() const {
  const std::lock_guard lock(mutex_);
  return table_.size();
}

void Ratelimiter::ForgetIdle() {
  const std::lock_guard lock(mutex_);
  const Instant now = clock_.Now();

  std::erase_if(table_, [now](const auto& row) { return now - row.second.last_time > kIdleTime; });
  if (!table_.empty()) cleanup_.Start(kCleanupPeriod);
}

}  // namespace brindlex::ratelimiter
