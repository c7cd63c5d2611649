#pragma once

#include <concepts>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/activity.h"
#include "base/select.h"
#include "base/thread_name.h"

namespace brindlex {

// Owns a thread and joins it when destroyed or assigned to, so whoever owns one first gives its
// function a reason to return. As a case for Select it is ready once the function has returned.
// A thread may be given a name (see NameThisThread), so that a profile says whose it is.
class Thread {
 public:
  Thread() = default;

  template <std::invocable Function>
  explicit Thread(Function function) : Thread(std::string_view(), std::move(function)) {}

  template <std::invocable Function>
  Thread(std::string_view name, Function function) : finished_(std::make_unique<Event>()) {
    Activity* group = Activity::Current().group;
    if (group) group->AddBusy();
    thread_ = std::jthread([group, name = std::string(name), finished = finished_.get(),
                            function = std::move(function)]() mutable {
      if (!name.empty()) NameThisThread(name);
      Activity::Current() = {.group = group, .counted = true};
      // What the function captured is released before anyone hears that it has finished.
      Function(std::move(function))();
      finished->Set();
      if (group) group->RemoveBusy();
    });
  }

  Thread(Thread&& other) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread() { Join(); }

  // Waits for the function to return. One thread at a time, and not the thread itself.
  void Join();

  // Whether there is a function and it has not returned yet.
  bool running() const { return finished_ && !finished_->IsSet(); }

  SelectCase AsCase() const { return CaseOf(finished_); }

 private:
  std::unique_ptr<Event> finished_;
  std::jthread thread_;
};

// Owns any number of threads, and waits for them when destroyed. Safe on any thread.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Runs `function` on a thread of its own. Threads that have finished are released here, so a
  // long-lived group does not grow.
  template <std::invocable Function>
  void Go(Function function) {
    Go(std::string_view(), std::move(function));
  }

  // The same, on a thread with a name.
  template <std::invocable Function>
  void Go(std::string_view name, Function function) {
    const std::lock_guard lock(mutex_);
    ReapLocked();
    threads_.push_back(std::make_shared<Thread>(name, std::move(function)));
  }

  // Returns once no task is left, counting those that tasks start meanwhile. Not from a task.
  void Wait();

 private:
  void ReapLocked();

  std::mutex mutex_;
  std::list<std::shared_ptr<Thread>> threads_;
};

}  // namespace brindlex
