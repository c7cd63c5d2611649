/*
 * Runs a real controller on its own thread against in-memory fakes, so a test can drive it and
 * read what it did. The constructor wires the fakes into the options, and a test may still change
 * options, settings or the stored intent until it calls Start. After that the test thread moves
 * simulated time on and looks at the controller's state, while the callbacks collect published
 * states and settings under one mutex. Engine starts go through a shared control that scripts
 * their outcome and counts them.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "base/testing/simulated_clock.h"
#include "base/thread.h"
#include "desktop/service/internal/platform/testing/fake_platform.h"
#include "desktop/service/internal/session/testing/memory_key_store.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/testing/fakes.h"

namespace brindlex::proto {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Error;
// a failed comparison then shows the code and message.
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << error.code << ": " << error.message;
}

}  // namespace brindlex::proto

namespace brindlex::tunnel {

// A controller over fakes, on a lockstep clock: time moves only while every thread of the
// controller waits, so a test sees each step in order.
class ControllerTest : public testing::Test {
 protected:
  explicit ControllerTest(SimulatedClock::Mode mode = SimulatedClock::kLockstep)
      : clock_mode_(mode), clock_(mode) {
    backend_.SetClock(&clock_);
    options_ = {
        .backend = &backend_,
        .platform = &platform_,
        .store = &store_,
        .keys = &keys_,
        .log = Logger::Discard(),
        .now = &clock_,
        .publish =
            [this](const proto::State& state) {
              // The callback runs on the controller's side while the test thread reads the list,
              // so both take the mutex.
              const std::lock_guard lock(mutex_);
              published_.push_back(state);
            },
        .settings_changed =
            [this](const proto::Settings& settings) {
              const std::lock_guard lock(mutex_);
              changed_.push_back(settings);
            },
        .pick = [](size_t) { return size_t{0}; },
        .new_client = [this](const session::ClientOptions&)
            -> Result<std::shared_ptr<session::Api>> { return node_; },
        .start_wireguard =
            [this](engine::Options options) -> Result<std::unique_ptr<engine::Engine>> {
          // A start takes one scripted handshake outcome from the queue; once the queue is empty,
          // engines shake hands. With {false} queued, the first engine stays silent and the second
          // one does not.
          bool shakes = true;
          {
            const std::lock_guard lock(engine_->mutex);
            ++engine_->started;
            if (options.pin) ++engine_->pinned;
            // A failing start still counts in `started` and `pinned`, but leaves the handshake
            // queue as it was. No engine exists to take the device over, so it is closed here.
            if (engine_->start_failure) {
              options.device->Close();
              return *engine_->start_failure;
            }
            if (!engine_->handshakes.empty()) {
              shakes = engine_->handshakes.front();
              engine_->handshakes.pop_front();
            }
          }
          return std::make_unique<FakeEngine>(engine_, clock_, options.device, shakes);
        },
    };
  }

  // The loop has to end before the members go, since it uses the fakes through raw pointers in the
  // options.
  ~ControllerTest() override { StopLoop(); }

  void Start() {
    controller_ = Controller::New(options_);
    runner_ = Thread([this] { controller_->Run(run_); });
    const CancelContext patience = WithTimeout({}, Clock::System(), 30s);
    // In lockstep the controller's start may itself need simulated time, so the wait has to
    // advance the clock. In other modes the test waits in real time, for at most 30 s.
    if (clock_mode_ == SimulatedClock::kLockstep) {
      ASSERT_TRUE(Await([this] { return controller_->Ready().IsSet(); }));
    } else {
      ASSERT_TRUE(Select(patience, controller_->Ready()).Is(controller_->Ready()));
    }
  }

  void StopLoop() {
    // Cancelling comes first, since joining a loop that was not told to stop would hang.
    run_.Cancel();
    // What the loop waits out as it stops, such as the grace of a login, takes simulated time.
    Await([this] { return !runner_.running(); }, 1min);
    runner_.Join();
  }

  // Lets simulated time pass until the condition holds.
  bool Await(const std::function<bool()>& condition, Duration limit = 30min) {
    return clock_.AdvanceUntil(condition, limit);
  }
  bool AwaitPhase(const proto::Phase& phase, Duration limit = 30min) {
    return Await([&] { return controller_->State().phase == phase; }, limit);
  }

  proto::State State() { return controller_->State(); }
  std::vector<proto::State> Published() {
    const std::lock_guard lock(mutex_);
    return published_;
  }
  // Folds runs of one phase into a single entry: connecting, connecting, connected gives
  // connecting, connected. A phase that returns later is listed again.
  std::vector<proto::Phase> PublishedPhases() {
    std::vector<proto::Phase> phases;
    for (const proto::State& state : Published()) {
      if (phases.empty() || phases.back() != state.phase) phases.push_back(state.phase);
    }
    return phases;
  }
  std::vector<proto::Settings> Changed() {
    const std::lock_guard lock(mutex_);
    return changed_;
  }

  // Writes to the store directly and keeps the other settings as they are; the controller is not
  // told, so call it before Start.
  void UseKillSwitch(const proto::KillSwitch& kill_switch, bool allow_lan = false) {
    proto::Settings settings = store_.Settings();
    settings.kill_switch = kill_switch;
    settings.allow_lan = allow_lan;
    store_.Put(settings);
  }

  void ConnectAndAwait(std::string_view id = "auto") {
    // No error from Connect only means that the request was taken; the phase shows when the tunnel
    // is up.
    ASSERT_EQ(controller_->Connect(id, proto::Protocol()), std::nullopt);
    ASSERT_TRUE(AwaitPhase(proto::kPhaseConnected));
  }

  firewall::Policy Policy() { return fake_platform_.policy(); }

  // Members are destroyed in reverse order, so the clock and the fakes stand above the controller
  // and the thread that use them. The recorder wraps the fake platform and has to follow it.
  const SimulatedClock::Mode clock_mode_;
  SimulatedClock clock_;
  platform::FakePlatform fake_platform_;
  TunnelRecorder platform_{fake_platform_};
  MemoryStore store_;
  FakeBackend backend_;
  session::MemoryKeyStore keys_;
  const std::shared_ptr<FakeNode> node_ = std::make_shared<FakeNode>();
  const std::shared_ptr<EngineControl> engine_ = std::make_shared<EngineControl>();
  Options options_;

  std::mutex mutex_;
  std::vector<proto::State> published_;
  std::vector<proto::Settings> changed_;

  std::unique_ptr<Controller> controller_;
  CancelContext run_;
  Thread runner_;
};

}  // namespace brindlex::tunnel
