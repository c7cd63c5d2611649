#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/simulated_clock.h"
#include "base/thread.h"
#include "desktop/service/cmd/brindlex-service/machine.h"
#include "os/testing/fake_files.h"
#include "os/testing/fake_protector.h"
#include "os/testing/fake_registry.h"
#include "os/testing/fake_service_manager.h"

namespace brindlex::cmd {

// A process that ends, or does not, as it is told.
class FakeProcess final : public os::Process {
 public:
  // One answer for each call of Gone; the last one stays.
  explicit FakeProcess(std::deque<bool> gone, Result<> terminate = {})
      : gone_(std::move(gone)), terminate_(std::move(terminate)) {}

  bool Gone(Duration /*timeout*/) override {
    const bool gone = gone_.front();
    if (gone_.size() > 1) gone_.pop_front();
    return gone;
  }
  Result<> Terminate() override { return terminate_; }

 private:
  std::deque<bool> gone_;
  Result<> terminate_;
};

// A machine of fakes, whose time moves only while every thread of a command waits for it.
class FakeMachine {
 public:
  FakeMachine();

  // Runs `command` on a thread of its own and lets time pass until it has returned.
  template <typename Command>
  auto Timed(Command command) -> decltype(command()) {
    std::optional<decltype(command())> outcome;
    Thread running([&] { outcome.emplace(command()); });
    EXPECT_TRUE(clock.AdvanceUntil([&] { return !running.running(); }, 24h));
    running.Join();
    return *std::move(outcome);
  }

  // A service as install leaves it, running with process id `pid` (0 for none).
  void Installed(os::StartType start_type, os::ServiceState state);

  std::optional<os::FakeServiceManager::Entry> Service() const;

  SimulatedClock clock{SimulatedClock::kLockstep};
  os::FakeServiceManager manager;
  os::FakeRegistry registry;
  os::FakeFiles files;
  os::FakeProtector protector;
  std::vector<os::ProcessEntry> processes;
  int firewall_resets = 0;
  Result<> firewall_reset;
  std::ostringstream out;
  std::ostringstream err;
  Machine machine;
};

}  // namespace brindlex::cmd
