/*
 * Lets a thread take one ready case among several sources, or sleep until a source picks it.
 * Choose tries the cases in random order while it holds the mutex of every source. If none is
 * ready, it leaves a Waiter in each source, and wakers, who hold that source's mutex, compete
 * through Selection::Decide.
 */
#include "base/select.h"

#include <algorithm>
#include <condition_variable>
#include <numeric>

#include "base/activity.h"
#include "base/error.h"
#include "base/random.h"

namespace brindlex {

// A Select that found nothing ready. Its sources race to decide it, and the first one wins.
class Selectable::Selection {
 public:
  Selection() {
    const Activity::Membership& membership = Activity::Current();
    // A thread that its group does not count as busy must not change the count by sleeping.
    if (membership.counted) group_ = membership.group;
  }

  bool Decide(const SelectCase* operation) {
    const std::lock_guard lock(mutex_);
    if (winner_) return false;
    winner_ = operation;
    // The waker marks the sleeper busy, so the group never looks idle between the two.
    if (asleep_ && group_) group_->AddBusy();
    decided_.notify_one();
    return true;
  }

  const SelectCase* Wait() {
    std::unique_lock lock(mutex_);
    // A source may decide as soon as Choose releases its mutex. Then the thread never sleeps, and
    // Decide, finding `asleep_` false, leaves the busy count alone.
    if (!winner_) {
      asleep_ = true;
      if (group_) group_->RemoveBusy();
      decided_.wait(lock, [this] { return winner_ != nullptr; });
    }
    return winner_;
  }

 private:
  Activity* group_ = nullptr;
  std::mutex mutex_;
  std::condition_variable decided_;
  const SelectCase* winner_ = nullptr;
  bool asleep_ = false;
};

Chosen Selectable::Choose(std::span<const SelectCase> cases, bool wait) {
  CHECK(cases.size() <= kMaxCases);

  // Every Select locks its sources in the order of their addresses, so two cannot deadlock.
  std::vector<Selectable*> sources;
  sources.reserve(cases.size());
  for (const SelectCase& operation : cases) {
    if (operation.source) sources.push_back(operation.source);
  }
  std::ranges::sort(sources);
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());

  std::array<size_t, kMaxCases> positions{};
  const std::span order = std::span(positions).first(cases.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::shuffle(order, FastRandom());

  std::array<std::unique_lock<std::mutex>, kMaxCases> locks;
  for (size_t i = 0; i < sources.size(); ++i) locks[i] = std::unique_lock(sources[i]->mutex_);

  for (const size_t index : order) {
    const SelectCase& operation = cases[index];
    if (operation.source && operation.source->TryLocked(operation)) {
      return {operation.source, index};
    }
  }
  if (!wait) return {};

  Selection selection;
  // The waiters go in while all mutexes are still held, so a source that turns ready after the
  // tries above finds them.
  for (const SelectCase& operation : cases) {
    if (operation.source) operation.source->waiters_.push_back({&selection, &operation});
  }
  for (size_t i = 0; i < sources.size(); ++i) locks[i].unlock();

  const SelectCase* winner = selection.Wait();

  // The selection lives on this stack, so every source must forget it before the return. Locking
  // the winning source also waits for a waker that is still using the slot.
  for (Selectable* source : sources) {
    const std::lock_guard lock(source->mutex_);
    std::erase_if(source->waiters_,
                  [&](const Waiter& waiter) { return waiter.selection == &selection; });
  }
  return {winner->source, static_cast<size_t>(winner - cases.data())};
}

const SelectCase* Selectable::WakeOneLocked(bool sending) {
  // Waiters stand in order of arrival. Decide refuses if another source has already won that
  // Select, and the search moves on to the next.
  for (const Waiter& waiter : waiters_) {
    if (waiter.operation->sending == sending && waiter.selection->Decide(waiter.operation)) {
      return waiter.operation;
    }
  }
  return nullptr;
}

void Selectable::WakeAllLocked() {
  for (const Waiter& waiter : waiters_) waiter.selection->Decide(waiter.operation);
}

bool Event::Set() {
  const std::lock_guard lock(mutex_);
  if (set_) return false;
  set_ = true;
  WakeAllLocked();
  return true;
}

bool Event::IsSet() const {
  const std::lock_guard lock(mutex_);
  return set_;
}

}  // namespace brindlex
