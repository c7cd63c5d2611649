/*
 * Joins threads by way of their finished event, and lets a TaskGroup drop those that have ended
 * and wait for the rest.
 */
#include "base/thread.h"

namespace brindlex {

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    Join();
    thread_ = std::move(other.thread_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

void Thread::Join() {
  if (!thread_.joinable()) return;
  finished_->Wait();  // unlike join, this is a wait that simulated time can see
  thread_.join();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mutex_);
  for (ReapLocked(); !threads_.empty(); ReapLocked()) {
    // The shared pointer keeps the thread alive while the mutex is free, when a task may call Go
    // and reap it.
    const std::shared_ptr<Thread> oldest = threads_.front();
    lock.unlock();
    Select(*oldest);
    lock.lock();
  }
}

void TaskGroup::ReapLocked() {
  threads_.remove_if([](const std::shared_ptr<Thread>& thread) { return !thread->running(); });
}

}  // namespace brindlex
