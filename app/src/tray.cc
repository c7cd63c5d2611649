/*
 * Keeps the tray in step with the connection and turns menu clicks into service requests. Going
 * out, ComputeTrayStatus reduces the shell's snapshot to one TrayStatus, and Refresh has Apply
 * rewrite the tray only if that differs from the status last shown. Coming in, OnMenu marks a
 * connection change as begun and starts a task, in which RunAction sends the request through the
 * shell. A failed request is reported to the shell, and the main window is then brought up on the
 * UI thread.
 */
#include "app/src/tray.h"

#include "app/src/texts.h"

namespace brindlex::app {
namespace {

using bridge::Phase;
using host::TrayImage;

// Apply removes these items and OnMenu matches ids against them, so an action missing here would
// stay in the menu and its clicks would do nothing.
constexpr TrayAction kAllActions[] = {TrayAction::kConnect, TrayAction::kDisconnect,
                                      TrayAction::kUnblock};

// The match is exact: "Always", a missing member or null settings all give false.
bool KillSwitchAlways(const json::Value& settings) {
  const std::string* kill_switch = settings["killSwitch"].string();
  return settings.object() && kill_switch && *kill_switch == "always";
}

}  // namespace

std::string_view ItemId(TrayAction action) {
  switch (action) {
    case TrayAction::kConnect:
      return "connect";
    case TrayAction::kDisconnect:
      return "disconnect";
    case TrayAction::kUnblock:
      return "unblock";
  }
  return "";
}

std::string ActionText(TrayAction action) {
  switch (action) {
    case TrayAction::kConnect:
      return Translate("tray.connect");
    case TrayAction::kDisconnect:
      return Translate("tray.disconnect");
    case TrayAction::kUnblock:
      return Translate("killSwitch.turnOff");
  }
  return "";
}

TrayStatus InitialTrayStatus() {
  return {.text = Translate("tray.noService"), .image = TrayImage::kIdle};
}

TrayStatus ComputeTrayStatus(const ShellState& state) {
  // Busy does not change which actions are listed; Apply shows them disabled.
  const bool busy = state.changes > 0;
  const auto row = [busy](std::string_view key, std::vector<TrayAction> actions, TrayImage image,
                          bool connected = false, std::string_view name = "") {
    return TrayStatus{.text = Translate(key, name),
                      .actions = std::move(actions),
                      .busy = busy,
                      .connected = connected,
                      .image = image};
  };
  // Everything below reads through `hello`, so this case has to come first.
  if (!state.hello) return row("tray.noService", {}, TrayImage::kIdle);

  const bridge::State& held = state.hello->state;
  const bool signed_in = !state.hello->account.is_null();
  const bool always = KillSwitchAlways(state.hello->settings);
  switch (held.phase) {
    case Phase::kDisconnected:
      if (!signed_in) return row("tray.signedOut", {}, TrayImage::kIdle);
      return row("tray.disconnected", {TrayAction::kConnect}, TrayImage::kIdle);
    case Phase::kConnecting:
      return row("tray.connecting", {TrayAction::kDisconnect}, TrayImage::kBusy);
    case Phase::kConnected:
      if (!held.server)
        return row("tray.connected", {TrayAction::kDisconnect}, TrayImage::kConnected, true);
      // The city is preferred to the server's name: "Lisbon 2" in the city "Lisbon" reads
      // "Connected to Lisbon", and without a city "Connected to Lisbon 2".
      return row("tray.connectedTo", {TrayAction::kDisconnect}, TrayImage::kConnected, true,
                 held.server->city ? *held.server->city : held.server->name);
    case Phase::kReconnecting:
      return row("tray.reconnecting", {TrayAction::kDisconnect}, TrayImage::kBusy);
    case Phase::kDisconnecting:
      return row("tray.disconnecting", {}, TrayImage::kBusy);
    case Phase::kBlocked: {
      // With the kill switch always on, disconnecting would change nothing.
      std::vector<TrayAction> actions;
      // Signed in with the switch not on "always", all three are offered; signed out with
      // "always", only unblock remains. The order here is the order in the menu.
      if (signed_in) actions.push_back(TrayAction::kConnect);
      if (!always) actions.push_back(TrayAction::kDisconnect);
      actions.push_back(TrayAction::kUnblock);
      return row("tray.blocked", std::move(actions), TrayImage::kBlocked);
    }
    case Phase::kUnsure:
      return row("tray.unsure", {TrayAction::kDisconnect}, TrayImage::kBusy);
  }
  return row("tray.noService", {}, TrayImage::kIdle);
}

TrayMenu::TrayMenu(Clock& clock, host::Tray& tray, host::Desktop& desktop, Shell& shell,
                   std::function<void()> show_window)
    : clock_(clock),
      tray_(tray),
      desktop_(desktop),
      shell_(shell),
      show_window_(std::move(show_window)) {}

void TrayMenu::ScheduleRefresh() {
  // The task holds a bare `this`, so the menu must still exist when the UI thread runs it.
  desktop_.Post([this] { Refresh(); });
}

void TrayMenu::Refresh() {
  ShellState state = shell_.Snapshot();
  // The page shows "unsure" while the state is in doubt; the bridge's events carry that phase.
  const TrayStatus status = ComputeTrayStatus(state);
  // Held across Apply, so that `shown_` and the tray change together.
  const std::lock_guard lock(shown_mutex_);
  // `shown_` starts as InitialTrayStatus although nothing has been drawn yet, so the first status
  // needs a direct call to Apply; Refresh would see no difference.
  if (status == shown_) return;
  Apply(status);
  shown_ = status;
}

void TrayMenu::Apply(const TrayStatus& status) {
  // Each step goes ahead whatever became of the one before.
  tray_.SetStatusText(status.text).IgnoreError();
  // The menu may hold any earlier set of actions, so all are removed first; an error for an item
  // that is not there does no harm.
  for (const TrayAction action : kAllActions)
    tray_.RemoveItem(std::string(ItemId(action))).IgnoreError();
  const bool enabled = !status.actions.empty() && !status.busy;
  // With no action to offer, a disabled "connect" holds the place, for example while
  // disconnecting.
  const std::vector<TrayAction> shown =
      status.actions.empty() ? std::vector<TrayAction>{TrayAction::kConnect} : status.actions;
  for (size_t i = 0; i < shown.size(); ++i) {
    // Positions start at 1, which leaves the place at 0 alone: three actions go to 1, 2 and 3.
    tray_.InsertItem(i + 1, std::string(ItemId(shown[i])), enabled).IgnoreError();
  }
  tray_.SetQuitText(Translate(status.connected ? "tray.quitKeepsVpn" : "tray.quit")).IgnoreError();
  tray_.SetImage(status.image).IgnoreError();
  tray_.SetTooltip(Translate("app.name") + "\n" + status.text).IgnoreError();
}

void TrayMenu::OnMenu(std::string_view id) {
  if (id == "open") {
    show_window_();
  } else if (id == "quit") {
    // The service and its connection are left as they are.
    desktop_.Exit(0);
  } else {
    for (const TrayAction action : kAllActions) {
      if (id != ItemId(action)) continue;
      // Taken at the click, so that a delay in starting the task does not shift the time passed to
      // ShellRequest.
      const int64_t clicked_ms = UnixMillis(clock_.WallNow());
      // Begun here and not in the task, so the change already counts when the handler returns. The
      // guard then moves into the task, which keeps the change open until the request has ended.
      Shell::ChangeGuard change = shell_.BeginConnectionChange();
      tasks_.Go("app.tray", [this, action, clicked_ms, change = std::move(change)]() mutable {
        RunAction(action, clicked_ms, std::move(change));
      });
    }
  }
}

void TrayMenu::OnIconClick(bool left_button, bool released) {
  if (left_button && released) show_window_();
}

void TrayMenu::RunAction(TrayAction action, int64_t clicked_ms, Shell::ChangeGuard change) {
  std::string method;
  json::Value params;
  switch (action) {
    case TrayAction::kConnect:
      method = "connection.connect";
      // Connects to the last server the shell knows, or asks for "auto" when there is none.
      params = json::Object{{"serverId", shell_.last_server().value_or("auto")}};
      break;
    case TrayAction::kDisconnect:
      method = "connection.disconnect";
      params = json::Object{};
      break;
    case TrayAction::kUnblock:
      // Unblocking changes a setting and sends no connection request.
      method = "settings.set";
      params = json::Object{{"killSwitch", "off"}};
      break;
  }
  const bridge::Answer answer =
      shell_.ShellRequest(std::move(method), std::move(params), clicked_ms);
  if (!answer) {
    shell_.ReportTrayFailure(answer.error().code);
    // This runs on a task's thread, while `show_window_` belongs on the UI thread, hence the post.
    desktop_.Post(show_window_);
  }
  // The change ends only after its failure was told, and the tray then refreshes once more.
  const Shell::ChangeGuard ended = std::move(change);
}

}  // namespace brindlex::app
