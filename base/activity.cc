#include "base/activity.h"

namespace brindlex {

Activity::Membership& Activity::Current() {
  thread_local Membership membership;
  return membership;
}

void Activity::AddBusy() {
  const std::lock_guard lock(mutex_);
  ++busy_;
}

void Activity::RemoveBusy() {
  const std::lock_guard lock(mutex_);
  if (--busy_ == 0) idle_.notify_all();
}

void Activity::WaitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return busy_ == 0; });
}

}  // namespace brindlex
