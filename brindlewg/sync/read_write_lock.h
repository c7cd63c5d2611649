#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brindlex::sync {

// A lock for what every packet reads and almost nothing changes: a reader pays one atomic operation
// each way, and a waiting writer keeps new readers out, so traffic cannot starve it. The standard
// shared mutex promises neither. Not recursive, not even for readers.
class ReadWriteLock {
 public:
  void lock() {
    writer_.lock();
    state_ |= kWriting;
    std::unique_lock lock(drain_mutex_);
    drained_.wait(lock, [this] { return state_ == kWriting; });
  }

  void unlock() {
    state_ &= ~kWriting;
    writer_.unlock();
  }

  void lock_shared() {
    if ((state_++ & kWriting) == 0) return;
    unlock_shared();
    const std::lock_guard no_writer(writer_);
    ++state_;
  }

  void unlock_shared() {
    if (--state_ != kWriting) return;
    const std::lock_guard lock(drain_mutex_);
    drained_.notify_one();
  }

 private:
  static constexpr uint32_t kWriting = 1U << 31;

  std::atomic<uint32_t> state_ = 0;  // kWriting, plus the number of readers
  std::mutex writer_;
  std::mutex drain_mutex_;
  std::condition_variable drained_;
};

}  // namespace brindlex::sync
