#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include "brindlewg/device/cipher_queue.h"
#include "brindlewg/device/packet.h"

namespace brindlex::device {

// A bounded first-in, first-out queue of packets, which never allocates. It starts closed. Safe on
// any thread, except where noted.
class PacketQueue {
 public:
  static constexpr size_t kCapacity = 1024;

  // Every packet that enters is also handed to `cipher`, if there is one.
  explicit PacketQueue(CipherQueue* cipher = nullptr) : cipher_(cipher) {}

  void Open();

  // Refuses further packets; those inside can still be taken.
  void Close();

  // Each moves the first packet of `from` in, and returns whether it did. Push waits for room,
  // until the queue closes or `stop` is set; whoever sets it must then call WakePushers.
  bool Push(PacketList& from, const std::atomic<bool>* stop = nullptr);
  bool TryPush(PacketList& from);
  void WakePushers();

  // Waits for packets and takes up to `limit`. Empty once the queue is closed and drained.
  PacketList Pop(size_t limit);

  // Pop for a queue with one reader and heavy traffic: waits for packets and takes a run of them.
  // It never spins: under a steady stream a spin mostly burns the time until the next packet.
  PacketList PopRun();

  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  bool PushLocked(std::unique_lock<std::mutex>& lock, PacketList& from);

  CipherQueue* const cipher_;

  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  PacketList packets_;
  bool open_ = false;
  std::atomic<size_t> size_ = 0;  // of `packets_`, for reading without the lock
};

}  // namespace brindlex::device
