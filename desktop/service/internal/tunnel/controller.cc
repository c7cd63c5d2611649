/*
 * Turns calls from any thread into commands for the one thread that runs the loop, and hands out
 * copies of the state last published. Public calls build a Command and give it to Post, which for
 * an interrupting one first cancels the running operation. Finish and Sync also attach an event
 * and wait until it or ended_ is set, so a stopped loop does not leave them hanging.
 */
#include "desktop/service/internal/tunnel/controller.h"

#include <algorithm>
#include <utility>

#include "desktop/service/internal/store/state.h"
#include "desktop/service/internal/tunnel/choice.h"
#include "desktop/service/internal/tunnel/loop.h"

namespace brindlex::tunnel {
namespace {

std::unique_ptr<Command> NewCommand(CommandKind kind) {
  auto command = std::make_unique<Command>();
  command->kind = kind;
  return command;
}

}  // namespace

proto::Error KillSwitchFailed(const Error& error) {
  return {"kill_switch_failed", "the firewall could not be set: " + error.text()};
}

// Joins the four lists without removing duplicates, so an endpoint in both data and old appears
// twice.
std::vector<firewall::Endpoint> Link::Service() const {
  std::vector<firewall::Endpoint> all = api;
  all.insert(all.end(), data.begin(), data.end());
  all.insert(all.end(), candidates.begin(), candidates.end());
  all.insert(all.end(), old.begin(), old.end());
  return all;
}

std::unique_ptr<Controller> Controller::New(Options options) {
  return std::make_unique<Controller>(std::move(options));
}

Controller::Controller(Options options)
    : options_(std::move(options)),
      timing_(options_.timing.Filled()),
      log_(options_.log),
      clock_(options_.now ? *options_.now : Clock::System()),
      commands_(16),
      loop_(std::make_unique<Loop>(*this)) {
  public_.phase = proto::kPhaseDisconnected;
  loop_->state = public_;
}

// Defined here because Loop is a complete type only where loop.h is included.
Controller::~Controller() = default;

proto::State Controller::State() const {
  const std::lock_guard lock(mutex_);
  return public_;
}

std::optional<proto::Error> Controller::Connect(std::string_view server_id,
                                                const proto::Protocol& protocol) {
  if (!options_.platform->Supported()) {
    return proto::Error{"unsupported", platform::kErrUnsupported.text()};
  }
  // An empty protocol and auto leave the choice open; a named one must be among the loop's
  // engines.
  if (!protocol.empty() && protocol != proto::kProtocolAuto &&
      std::ranges::count(loop_->Engines(), protocol) == 0) {
    return proto::Error{"unsupported", "this build has no " + protocol.String() + " engine yet"};
  }
  auto command = NewCommand(CommandKind::kConnect);
  command->target = {.server_id = server_id.empty() ? "auto" : std::string(server_id),
                     .protocol = protocol};
  Post(/*interrupt=*/true, std::move(command));
  return std::nullopt;
}

void Controller::Disconnect() { Post(/*interrupt=*/true, NewCommand(CommandKind::kDisconnect)); }

void Controller::DisconnectNow() { Finish(NewCommand(CommandKind::kDisconnect)); }

void Controller::End(std::optional<proto::Error> reason) {
  auto command = NewCommand(CommandKind::kEnd);
  command->reason = std::move(reason);
  Post(/*interrupt=*/true, std::move(command));
}

void Controller::EndNow(std::optional<proto::Error> reason) {
  auto command = NewCommand(CommandKind::kEnd);
  command->reason = std::move(reason);
  Finish(std::move(command));
}

SettingsAnswer Controller::ApplySettings(const proto::SettingsPatch& patch) {
  const proto::Settings stored = options_.store->Settings();
  // A trial merge: it refuses a bad patch before anything is queued and shows whether the change
  // interrupts. The loop is sent the patch, not this result.
  const Result<proto::Settings> merged = store::Merge(stored, patch);
  if (!merged) return {stored, proto::Error{"internal", "settings: " + merged.error().text()}};

  const bool interrupts =
      merged->kill_switch != stored.kill_switch || merged->allow_lan != stored.allow_lan;
  auto command = NewCommand(CommandKind::kSettings);
  command->patch = patch;
  command->answer = std::make_shared<Channel<SettingsAnswer>>(1);
  const auto answer = command->answer;
  Post(interrupts, std::move(command));

  std::optional<SettingsAnswer> slot;
  Select(ended_, answer->Receiving(slot));
  // The end may have woken the wait with the answer already in the channel, so look once more
  // before reporting a stop.
  if (!slot) slot = answer->TryReceive();
  if (!slot) {
    return {options_.store->Settings(), proto::Error{"internal", "the service is stopping"}};
  }
  return *std::move(slot);
}

void Controller::Wake() { Post(/*interrupt=*/false, NewCommand(CommandKind::kWake)); }

void Controller::Sync() {
  auto command = NewCommand(CommandKind::kSync);
  command->done = std::make_shared<Event>();
  const auto done = command->done;
  Post(/*interrupt=*/false, std::move(command));
  Select(ended_, *done);
}

void Controller::Post(bool interrupt, std::unique_ptr<Command> command) {
  if (interrupt) {
    // Counted before the cancel, so a loop whose operation is cut short can already see that a
    // command is on its way.
    ++pending_;
    command->interrupts = true;
    // cancel_ runs under this lock and must not take mutex_ itself. The lock is gone before the
    // wait for room in the queue.
    const std::lock_guard lock(mutex_);
    if (cancel_) cancel_();
  }
  std::optional<std::unique_ptr<Command>> slot(std::move(command));
  if (!ended_.IsSet()) Select(ended_, commands_.Sending(slot));
  // A command still in the slot was not queued and will not be handled, so its count is taken
  // back.
  if (slot && interrupt) --pending_;
}

// Must not be called on the loop's thread, for instance from the publish callback: it would wait
// for a command that only this thread can handle.
void Controller::Finish(std::unique_ptr<Command> command) {
  command->done = std::make_shared<Event>();
  const auto done = command->done;
  Post(/*interrupt=*/true, std::move(command));
  Select(ended_, *done);
}

}  // namespace brindlex::tunnel
