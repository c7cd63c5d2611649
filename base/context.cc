#include "base/context.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"

namespace brindlex {

struct Context::State {
  struct Ending {
    Error error;
    Error cause;
  };

  void End(const Error& error, const Error& cause) {
    {
      const std::lock_guard lock(mutex);
      if (ending) return;
      ending.emplace(Ending{error, cause});
      done.Set();
    }
    callbacks.request_stop();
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
  std::stop_source callbacks;
};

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
  return Registration(state_ ? state_->callbacks.get_token() : std::stop_token(),
                      std::move(function));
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
