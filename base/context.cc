#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace brindlex {

struct Context::State {
  struct Ending {
    Error error;
    Error cause;
  };

  void End(const Error& error, const Error& cause) {
    std::unique_lock lock(mutex);
    if (ending) return;
    ending.emplace(Ending{error, cause});
    done.Set();

    // One at a time, each outside the lock, so that a callback may end other contexts or drop
    // registrations of its own.
    running_thread = std::this_thread::get_id();
    while (!registrations.empty()) {
      running = registrations.front();
      registrations.pop_front();
      lock.unlock();
      running->function_();
      lock.lock();
      running = nullptr;
      call_finished.notify_all();
    }
  }

  // Adds `registration` unless the context has ended, in which case the caller runs it.
  bool Add(Registration* registration) {
    const std::lock_guard lock(mutex);
    if (ending) return false;
    registrations.push_back(registration);
    return true;
  }

  void Remove(Registration* registration) {
    std::unique_lock lock(mutex);
    const auto found = std::find(registrations.begin(), registrations.end(), registration);
    if (found != registrations.end()) {
      registrations.erase(found);
      return;
    }
    // A callback that drops its own registration must not wait for itself.
    if (running_thread == std::this_thread::get_id()) return;
    call_finished.wait(lock, [&] { return running != registration; });
  }

  Ending Ended() {
    const std::lock_guard lock(mutex);
    CHECK(ending.has_value());
    return *ending;
  }

  std::optional<Instant> deadline;  // set before the context is shared
  std::mutex mutex;
  std::optional<Ending> ending;
  Event done;
  std::list<Registration*> registrations;  // not yet called
  Registration* running = nullptr;         // being called by End, on running_thread
  std::thread::id running_thread;
  std::condition_variable call_finished;
};

Context::Registration::Registration(const Context& context, std::function<void()> function)
    : state_(context.state_), function_(std::move(function)) {
  if (state_ && !state_->Add(this)) {
    state_.reset();
    function_();
  }
}

Context::Registration::~Registration() {
  if (state_) state_->Remove(this);
}

bool Context::Done() const { return state_ && state_->done.IsSet(); }

Result<> Context::Check() const {
  if (Done()) return Err();
  return {};
}

Error Context::Err() const {
  CHECK(state_ != nullptr);
  return state_->Ended().error;
}

Error Context::Cause() const {
  CHECK(state_ != nullptr);
  return state_->Ended().cause;
}

std::optional<Instant> Context::Deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

Context::Registration Context::OnDone(std::function<void()> function) const {
  return {*this, std::move(function)};
}

SelectCase Context::AsCase() const { return state_ ? state_->done.AsCase() : SelectCase{}; }

struct CancelContext::Triggers {
  Triggers(const Context& parent, const std::shared_ptr<State>& state)
      : parent_done(parent.OnDone([parent, state] { state->End(parent.Err(), parent.Cause()); })) {}

  Registration parent_done;
  std::optional<Timer> deadline;
};

CancelContext::CancelContext(const Context& parent) {
  state_ = std::make_shared<State>();
  state_->deadline = parent.Deadline();
  triggers_ = std::make_unique<Triggers>(parent, state_);
  // The parent's callbacks run a moment after it reads as done.
  if (parent.Done()) state_->End(parent.Err(), parent.Cause());
}

CancelContext::CancelContext(const Context& parent, Clock& clock, Duration timeout)
    : CancelContext(parent) {
  const Instant now = clock.Now();
  const Instant due = now + std::min(timeout, Instant::max() - now);
  state_->deadline = std::min(due, state_->deadline.value_or(due));

  const auto expire = [state = state_] { state->End(kErrDeadlineExceeded, kErrDeadlineExceeded); };
  if (timeout <= Duration::zero()) {
    expire();
  } else {
    triggers_->deadline.emplace(clock, expire).StartAt(due);
  }
}

CancelContext::CancelContext(CancelContext&& other) noexcept = default;

CancelContext& CancelContext::operator=(CancelContext&& other) noexcept {
  if (this != &other) {
    Cancel();
    triggers_ = std::move(other.triggers_);
    state_ = other.state_;
  }
  return *this;
}

CancelContext::~CancelContext() { Cancel(); }

void CancelContext::Cancel(const Error& cause) const {
  // The copy keeps the state alive should a woken thread destroy this owner.
  const std::shared_ptr<State> state = state_;
  if (triggers_) state->End(kErrCanceled, cause);
}

}  // namespace brindlex
