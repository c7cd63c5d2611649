#include "brindlewg/device/packet_queue.h"

#include <algorithm>

namespace brindlex::device {
namespace {

constexpr size_t kRunLength = 64;

}  // namespace

void PacketQueue::Open() {
  const std::lock_guard lock(mutex_);
  open_ = true;
}

void PacketQueue::Close() {
  const std::lock_guard lock(mutex_);
  open_ = false;
  not_empty_.notify_all();
  not_full_.notify_all();
}

// A stop token would serve as well, but MinGW's standard library can lose the wake-up that ends
// the wait of a stop callback's destructor, and hang.
bool PacketQueue::Push(PacketList& from, const std::atomic<bool>* stop) {
  std::unique_lock lock(mutex_);
  not_full_.wait(lock,
                 [this, stop] { return !open_ || packets_.size() < kCapacity || (stop && *stop); });
  return PushLocked(lock, from);
}

void PacketQueue::WakePushers() {
  const std::lock_guard lock(mutex_);
  not_full_.notify_all();
}

bool PacketQueue::TryPush(PacketList& from) {
  std::unique_lock lock(mutex_);
  return PushLocked(lock, from);
}

bool PacketQueue::PushLocked(std::unique_lock<std::mutex>& lock, PacketList& from) {
  if (!open_ || packets_.size() == kCapacity) return false;

  if (cipher_) cipher_->Push(from.front());
  packets_.splice(packets_.end(), from, from.begin());
  size_.store(packets_.size(), std::memory_order_relaxed);
  lock.unlock();

  not_empty_.notify_one();
  return true;
}

PacketList PacketQueue::Pop(size_t limit) {
  std::unique_lock lock(mutex_);
  not_empty_.wait(lock, [this] { return !open_ || !packets_.empty(); });
  const bool was_full = packets_.size() == kCapacity;

  PacketList run;
  while (run.size() < limit && !packets_.empty()) {
    run.splice(run.end(), packets_, packets_.begin());
  }
  size_.store(packets_.size(), std::memory_order_relaxed);
  lock.unlock();

  if (was_full) not_full_.notify_all();
  return run;
}

PacketList PacketQueue::PopRun() { return Pop(kRunLength); }

}  // namespace brindlex::device
