#pragma once

#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace brindlex::session {

// A context that ends with the caller's, and for the same cause: at once until Connected is called,
// and a grace period later from then on.
class GraceContext {
 public:
  GraceContext(const Context& caller, Clock& clock, Duration grace)
      : caller_(caller),
        grace_(grace),
        overdue_(clock, [this] { End(); }),
        watch_(caller.OnDone([this] { CallerGaveUp(); })) {}

  const Context& context() const { return context_; }

  // Safe on any thread. On return, the context has either ended or is sure of its grace.
  void Connected() {
    const std::lock_guard lock(mutex_);
    connected_ = true;
  }

 private:
  void CallerGaveUp() {
    const std::lock_guard lock(mutex_);
    if (connected_ && grace_ > 0s) {
      overdue_.Start(grace_);
    } else {
      End();
    }
  }

  void End() const { context_.Cancel(caller_.Cause()); }

  const Context caller_;
  const Duration grace_;
  const CancelContext context_;

  std::mutex mutex_;
  bool connected_ = false;

  // Last, so that neither fires into members that are gone.
  Timer overdue_;
  const Context::Registration watch_;
};

}  // namespace brindlex::session
