#pragma once

#include <condition_variable>
#include <mutex>

namespace brindlex {

// Counts the threads of a group that still have work to do, which is how simulated time knows when
// it may move on. A Thread belongs to the group of the thread that started it, and counts as busy
// except while it waits in a Select. The shipped programs have no group.
class Activity {
 public:
  // What the calling thread is to a group: the thread that founds one passes it on to the threads
  // it starts, but is not counted itself.
  struct Membership {
    Activity* group = nullptr;
    bool counted = false;
  };
  static Membership& Current();

  void AddBusy();
  void RemoveBusy();
  void WaitUntilIdle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int busy_ = 0;
};

}  // namespace brindlex
