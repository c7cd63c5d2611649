#pragma once

#include <condition_variable>
#include <mutex>

#include "base/cleanup.h"
#include "base/context.h"
#include "os/errors.h"

namespace brindlex::os {

// Orders the operations on a handle against its closing, so that none ever uses a handle that has
// been released and perhaps reused. Safe on any thread.
class OperationGate {
 public:
  // Returns the result of `operation`, or kErrClosed without calling it once closing has begun.
  template <typename Operation>
  auto Run(Operation operation) -> decltype(operation()) {
    {
      const std::lock_guard lock(mutex_);
      if (closing_.Done()) return kErrClosed;
      ++in_flight_;
    }
    const Cleanup leave([this] {
      const std::lock_guard lock(mutex_);
      if (--in_flight_ == 0) idle_.notify_all();
    });
    return operation();
  }

  // Ends when closing begins. An operation that waits must watch it.
  const Context& closing() const { return closing_; }

  // Waits for the running operations and then calls `release`, one caller at a time.
  template <typename Release>
  void Close(Release release) {
    std::unique_lock lock(mutex_);
    closing_.Cancel();
    idle_.wait(lock, [this] { return in_flight_ == 0; });
    release();
  }

 private:
  CancelContext closing_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;
};

}  // namespace brindlex::os
