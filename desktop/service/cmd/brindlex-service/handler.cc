/*
 * Runs the start procedure on a thread of its own while the calling thread reports states to the
 * manager and answers its controls. One loop selects over the manager's requests and the
 * procedure's result: a stop cancels the context and exits with code 0, a failure exits with the
 * service's own code 1.
 */
#include "desktop/service/cmd/brindlex-service/handler.h"

namespace brindlex::cmd {

std::string Complaint(const Error& error) { return "The Brindlex service ended: " + error.text(); }

os::ServiceExit Handler::Execute(Channel<os::ControlRequest>& requests, const Report& report) {
  report({.state = os::ServiceState::kStartPending});
  run_ = Thread("service.run", [this] { result_.Send(start_(ctx_, &wake_)); });
  report({.state = os::ServiceState::kRunning,
          .accepts = os::kAcceptStop | os::kAcceptShutdown | os::kAcceptPowerEvent});

  for (;;) {
    std::optional<os::ControlRequest> request;
    std::optional<Result<>> ended;
    Select(requests.Receiving(request), result_.Receiving(ended));

    if (ended) {
      // The service stopped by itself; the manager's recovery restarts it after a failure.
      report({.state = os::ServiceState::kStopPending});
      if (*ended) return {};
      complain_(ended->error());
      return {.service_specific = true, .code = 1};
    }
    if (!request) continue;

    switch (request->control) {
      case os::kControlStop:
      case os::kControlShutdown: {
        report({.state = os::ServiceState::kStopPending,
                .wait_hint_ms = static_cast<uint32_t>(Millis(kStopWait))});
        ctx_.Cancel();
        Alarm patience(clock_, kStopWait);
        // Both outcomes return the same exit; Abandoned tells the caller whether the procedure was
        // left running.
        Select(result_, patience);
        return {};
      }
      case os::kControlInterrogate:
        report(request->current);
        break;
      case os::kControlPowerEvent:
        if (request->event_type == os::kPowerResumeSuspend ||
            request->event_type == os::kPowerResumeAutomatic) {
          // The channel holds one signal, so a second resume before the first is taken is dropped
          // and this loop does not block.
          wake_.TrySend({});
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace brindlex::cmd
