/*
 * Drives a Handler as the service manager would, with Execute on one thread, the start procedure
 * on another and the test sending controls from a third. The status reports collect under a mutex,
 * and the tests compare them with the exit that Execute leaves in exit_. Time is simulated, so the
 * twelve-second wait takes no real time. A test calls Begin first, and joins executing_ before it
 * reads exit_ or complaints_, which have no lock.
 */
#include "desktop/service/cmd/brindlex-service/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"

namespace brindlex::cmd {
namespace {

using os::ServiceState;

// The manager's side of a running service.
class HandlerTest : public ::testing::Test {
 protected:
  // Runs Execute with a start procedure that ends when told, or with its context unless it is
  // stubborn. It leaves the wake signals where they are, for the test to see.
  void Begin(bool stubborn = false) {
    // Set before the thread starts, since the start procedure reads it there without a lock.
    stubborn_ = stubborn;
    executing_ = Thread([this] {
      exit_ = handler_.Execute(requests_, [this](const os::ServiceStatus& status) {
        const std::lock_guard lock(mutex_);
        reports_.push_back(status);
      });
    });
    // The tests read the reports right after this, so the handler must have come to rest by then.
    clock_.Settle();
  }

  void Send(os::ServiceControl control, uint32_t event_type = 0) {
    // The current status is the last one reported, which is what an interrogation is answered
    // with.
    requests_.Send({.control = control, .event_type = event_type, .current = Last()});
    clock_.Settle();
  }

  // Needs at least one report, so it is called only after Begin.
  os::ServiceStatus Last() {
    const std::lock_guard lock(mutex_);
    return reports_.back();
  }

  std::vector<ServiceState> States() {
    const std::lock_guard lock(mutex_);
    std::vector<ServiceState> states;
    for (const os::ServiceStatus& status : reports_) states.push_back(status.state);
    return states;
  }

  SimulatedClock clock_{SimulatedClock::kLockstep};
  bool stubborn_ = false;
  Channel<Result<>> finish_{1};
  // Written on the start procedure's thread and read on the test's, hence atomic.
  std::atomic<Channel<std::monostate>*> wake_ = nullptr;
  std::vector<std::string> complaints_;
  Handler handler_{[this](const Context& ctx, Channel<std::monostate>* wake) -> Result<> {
                     wake_ = wake;
                     std::optional<Result<>> finished;
                     // A stubborn run does not watch its context, so only finish_ can end it.
                     if (stubborn_) {
                       Select(finish_.Receiving(finished));
                     } else if (Select(ctx, finish_.Receiving(finished)).Is(ctx)) {
                       return {};
                     }
                     return *finished;
                   },
                   [this](const Error& error) { complaints_.push_back(Complaint(error)); }, clock_};
  Channel<os::ControlRequest> requests_{16};
  std::mutex mutex_;
  std::vector<os::ServiceStatus> reports_;
  os::ServiceExit exit_;
  // Declared last and so destroyed first, before the handler, channels and mutex that its thread
  // uses.
  Thread executing_;
};

TEST_F(HandlerTest, RunsUntilStoppedAndPassesResumesOn) {
  Begin();
  EXPECT_EQ(States(), (std::vector{ServiceState::kStartPending, ServiceState::kRunning}));
  EXPECT_EQ(Last().accepts, os::kAcceptStop | os::kAcceptShutdown | os::kAcceptPowerEvent);

  Send(os::kControlInterrogate);
  EXPECT_EQ(States().back(), ServiceState::kRunning);
  // Start pending, running, and the running status repeated for the interrogation.
  EXPECT_EQ(States().size(), 3u);

  // A suspend changes nothing, and two resumes before the first is taken make one wake.
  Send(os::kControlPowerEvent, 4);
  EXPECT_EQ(wake_.load()->size(), 0u);
  Send(os::kControlPowerEvent, os::kPowerResumeSuspend);
  Send(os::kControlPowerEvent, os::kPowerResumeAutomatic);
  EXPECT_EQ(wake_.load()->size(), 1u);

  Send(os::kControlStop);
  executing_.Join();
  EXPECT_EQ(States().back(), ServiceState::kStopPending);
  // The wait hint is kStopWait in milliseconds: 12 s gives 12000.
  EXPECT_EQ(Last().wait_hint_ms, 12000u);
  EXPECT_FALSE(exit_.service_specific);
  EXPECT_EQ(exit_.code, 0u);
  EXPECT_FALSE(handler_.Abandoned());
}

TEST_F(HandlerTest, GivesUpWaitingForAStopAfterTwelveSeconds) {
  Begin(/*stubborn=*/true);
  Send(os::kControlShutdown);
  // One second short of the limit, so Execute must still be waiting; the next second ends its
  // patience.
  clock_.Advance(11s);
  EXPECT_TRUE(executing_.running());
  clock_.Advance(1s);
  executing_.Join();
  EXPECT_EQ(exit_.code, 0u);
  EXPECT_TRUE(handler_.Abandoned());
  // Lets the stubborn procedure return, or joining its thread when the fixture is torn down would
  // never end.
  finish_.Send({});
}

TEST_F(HandlerTest, AFailedRunIsLoggedAndEndsWithItsOwnCode) {
  Begin();
  finish_.Send(Error("platform: no adapter driver"));
  executing_.Join();
  EXPECT_EQ(States().back(), ServiceState::kStopPending);
  // A run that ends by itself reports its stop without a hint, as there is nothing left to wait
  // for.
  EXPECT_EQ(Last().wait_hint_ms, 0u);
  EXPECT_TRUE(exit_.service_specific);
  EXPECT_EQ(exit_.code, 1u);
  EXPECT_EQ(complaints_,
            std::vector<std::string>{"The Brindlex service ended: platform: no adapter driver"});
}

TEST_F(HandlerTest, AServiceThatEndsWellExitsWithNoCode) {
  Begin();
  finish_.Send(Result<>());
  executing_.Join();
  EXPECT_FALSE(exit_.service_specific);
  EXPECT_EQ(exit_.code, 0u);
  EXPECT_TRUE(complaints_.empty());
}

}  // namespace
}  // namespace brindlex::cmd
