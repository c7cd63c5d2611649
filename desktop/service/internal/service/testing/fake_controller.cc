/*
 * Stands in for the connection controller without any tunnel: it holds a state and a list of
 * commands under one mutex and calls the service back through its options. Connect and EndNow are
 * only noted and leave the phase alone, while ApplySettings really writes to the store.
 */
#include "desktop/service/internal/service/testing/fake_controller.h"

#include "desktop/service/internal/store/state.h"

namespace brindlex::service {

void FakeController::Publish(const proto::State& state) {
  {
    const std::lock_guard lock(mutex_);
    state_ = state;
  }
  // Called without the lock, so that the service may call State() from inside it. `ready_` comes
  // last: whoever waits for it finds the state already passed on.
  if (options_.publish) options_.publish(state);
  ready_.Set();
}

std::vector<std::string> FakeController::commands() const {
  const std::lock_guard lock(mutex_);
  return commands_;
}

void FakeController::Run(const Context& ctx) {
  // If the context ends first, no state is ever published.
  if (Select(ctx, may_start_).Is(ctx)) return;
  Publish(State());
  ctx.Wait();
}

proto::State FakeController::State() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::optional<proto::Error> FakeController::Connect(std::string_view server_id,
                                                    const proto::Protocol& protocol) {
  Note(fmt::format("connect {} {}", server_id, protocol.String()));
  return std::nullopt;
}

void FakeController::EndNow(std::optional<proto::Error> reason) {
  Note("end now" + (reason ? " " + reason->code : ""));
}

tunnel::SettingsAnswer FakeController::ApplySettings(const proto::SettingsPatch& patch) {
  const proto::Settings before = options_.store->Settings();
  const Result<proto::Settings> merged = store::Merge(before, patch);
  if (!merged) return {before, proto::Error{"internal", "settings: " + merged.error().text()}};
  if (*merged == before) return {before, std::nullopt};
  const Result<proto::Settings> saved = options_.store->UpdateSettings(patch);
  if (!saved) {
    return {before,
            proto::Error{"internal", "the settings were not saved: " + saved.error().text()}};
  }
  // Runs before the return, so clients hear of the change ahead of the answer.
  if (options_.settings_changed) options_.settings_changed(*saved);
  return {*saved, std::nullopt};
}

void FakeController::Note(std::string command) {
  const std::lock_guard lock(mutex_);
  commands_.push_back(std::move(command));
}

}  // namespace brindlex::service
