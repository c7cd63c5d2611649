#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/select.h"
#include "base/time.h"

namespace brindlex {

class Clock;

inline const Error kErrCanceled{"context canceled"};
inline const Error kErrDeadlineExceeded{"context deadline exceeded"};

// Tells work when to give up. Cheap to copy, safe on any thread, and a case for Select. The default
// one never ends; a CancelContext makes one that does.
class Context {
 protected:
  struct State;

 public:
  // While this lives, its function is called when the context ends: at once if it has already, and
  // otherwise on the thread that ends it, so it must not wait. Destruction waits out a call running
  // on another thread. (The standard stop callbacks would do, but MinGW's can lose the wake-up that
  // such a destruction waits for.)
  class Registration {
   public:
    Registration(const Context& context, std::function<void()> function);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend struct State;

    std::shared_ptr<State> state_;  // null when the context can never end
    std::function<void()> function_;
  };

  Context() = default;

  // Never moved from, which would take the state away from the CancelContext that has to end it.
  Context(const Context&) = default;
  Context& operator=(const Context&) = default;

  bool Done() const;
  void Wait() const { Select(*this); }

  // Succeeds until the context ends, and then fails as Err does.
  Result<> Check() const;

  // For a context that has ended: kErrCanceled or kErrDeadlineExceeded, and the reason that was
  // given for it, which is the same if there was none.
  Error Err() const;
  Error Cause() const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Instant> Deadline() const;

  [[nodiscard]] Registration OnDone(std::function<void()> function) const;

  SelectCase AsCase() const;

 protected:
  std::shared_ptr<State> state_;
};

// Owns a context that ends when its parent does, at its deadline, on Cancel, or when this owner is
// destroyed. Pass it, or copy it, as a plain Context.
class CancelContext : public Context {
 public:
  explicit CancelContext(const Context& parent = {});
  CancelContext(const Context& parent, Clock& clock, Duration timeout);
  CancelContext(CancelContext&& other) noexcept;
  CancelContext& operator=(CancelContext&& other) noexcept;
  ~CancelContext();

  // Only the first ending counts.
  void Cancel(const Error& cause = kErrCanceled) const;

 private:
  struct Triggers;

  std::unique_ptr<Triggers> triggers_;  // null once moved from
};

inline CancelContext WithCancel(const Context& parent) { return CancelContext(parent); }

inline CancelContext WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return {parent, clock, timeout};
}

}  // namespace brindlex
