#pragma once

#include <functional>
#include <optional>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/thread.h"
#include "os/service_manager.h"

namespace brindlex::cmd {

// The start procedure of the service, given the wake signals of power resumes.
using Start = std::function<Result<>(const Context& ctx, Channel<std::monostate>* wake)>;

// The control handler that the service manager drives. The start procedure runs on a thread of
// its own, which a stop that takes too long leaves behind: the process then ends with the
// dispatcher, so the caller must not wait for it (see Abandoned).
class Handler final : public os::ServiceBody {
 public:
  static constexpr Duration kStopWait = 12s;

  Handler(Start start, std::function<void(const Error& error)> complain, Clock& clock)
      : start_(std::move(start)), complain_(std::move(complain)), clock_(clock) {}

  os::ServiceExit Execute(Channel<os::ControlRequest>& requests, const Report& report) override;

  // Whether the start procedure was still running when Execute returned.
  bool Abandoned() const { return run_.running(); }

 private:
  const Start start_;
  const std::function<void(const Error&)> complain_;
  Clock& clock_;

  // Declared last, so that what the thread uses is still there while it is joined.
  CancelContext ctx_;
  Channel<std::monostate> wake_{1};
  Channel<Result<>> result_{1};
  Thread run_;
};

// The event-log entry of a failed run.
std::string Complaint(const Error& error);

}  // namespace brindlex::cmd
