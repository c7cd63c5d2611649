#include "brindlewg/device/cipher_queue.h"

#include <algorithm>

#include "brindlewg/sync/spin.h"

namespace brindlex::device {
namespace {

// Each time the backlog grows by this much, one more worker is woken.
constexpr size_t kBacklogPerWorker = 64;

// A reader takes little at a time, because it has packets to pass on as well.
constexpr size_t kReaderRun = 4;
constexpr size_t kWorkerRun = 16;

// About as long as a worker takes over a few packets.
constexpr Duration kSpinTime = 5us;

}  // namespace

void CipherQueue::Push(Packet& packet) {
  packet.next_job = nullptr;
  packet.ready.store(false, std::memory_order_relaxed);

  std::unique_lock lock(mutex_);
  (size_ == 0 ? first_ : last_->next_job) = &packet;
  last_ = &packet;
  const bool wake = ++size_ % kBacklogPerWorker == 0;
  lock.unlock();

  if (wake) backlog_.notify_one();
}

void CipherQueue::Await(const Packet& packet, TransportCipher& cipher) {
  const auto is_ready = [&packet] { return packet.ready.load(std::memory_order_acquire); };
  if (is_ready()) return;

  std::unique_lock lock(mutex_);
  while (size_ != 0 && !is_ready()) ProcessRun(lock, kReaderRun, cipher);
  lock.unlock();

  // If it is still not ready, it is in another thread's run.
  if (sync::SpinUntil(kSpinTime, is_ready)) return;
  lock.lock();
  run_finished_.wait(lock, is_ready);
}

void CipherQueue::Work(TransportCipher& cipher) {
  std::unique_lock lock(mutex_);
  while (!closed_) {
    if (size_ >= kWorkerRun) {
      ProcessRun(lock, kWorkerRun, cipher);
    } else {
      backlog_.wait(lock);
    }
  }
}

void CipherQueue::Close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  backlog_.notify_all();
}

void CipherQueue::ProcessRun(std::unique_lock<std::mutex>& lock, size_t limit,
                             TransportCipher& cipher) {
  std::array<Packet*, kWorkerRun> storage{};
  const std::span run = std::span(storage).first(std::min(size_, limit));
  for (Packet*& packet : run) packet = std::exchange(first_, first_->next_job);
  size_ -= run.size();
  lock.unlock();

  for (Packet* packet : run) {
    cipher.Process(*packet);
    packet->ready.store(true, std::memory_order_release);
  }
  cipher.Forget();

  lock.lock();
  run_finished_.notify_all();
}

}  // namespace brindlex::device
