#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/time.h"

namespace brindlex::tun {

// A rough meter of the bytes that pass the adapter, which decides whether spinning for the next
// packet is cheaper than sleeping. Safe on any thread; a few bytes may go uncounted.
class RateJuggler {
 public:
  void Update(Duration now, size_t bytes) {
    const uint64_t total = next_byte_count_ += bytes;
    const uint64_t period = Since(now);
    if (period < kWindow || changing_.exchange(true)) return;

    next_start_time_ = now;
    current_ = total * kNanosPerSecond / period;
    next_byte_count_ = 0;
    changing_ = false;
  }

  // Whether the latest figure is both high and recent.
  bool IsBusy(Duration now) const {
    return current_ >= kBusyBytesPerSecond && Since(now) <= 2 * kWindow;
  }

 private:
  static constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  static constexpr uint64_t kWindow = kNanosPerSecond / 2;

  // In nanoseconds. A window that another thread opened after `now` counts as long past.
  uint64_t Since(Duration now) const {
    return static_cast<uint64_t>((now - next_start_time_.load()).count());
  }

  static constexpr uint64_t kBusyBytesPerSecond = 100'000'000;

  std::atomic<uint64_t> current_ = 0;  // bytes per second
  std::atomic<uint64_t> next_byte_count_ = 0;
  std::atomic<Duration> next_start_time_{};
  std::atomic<bool> changing_ = false;
};

}  // namespace brindlex::tun
