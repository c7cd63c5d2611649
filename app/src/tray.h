#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host/host.h"
#include "app/src/shell.h"
#include "base/thread.h"

namespace brindlex::app {

// The actions the tray's menu may offer, with their item ids "connect", "disconnect", "unblock".
enum class TrayAction { kConnect, kDisconnect, kUnblock };

std::string_view ItemId(TrayAction action);
// The item's text.
std::string ActionText(TrayAction action);

// What the tray shows, compared whole to tell whether the screen must change.
struct TrayStatus {
  std::string text;
  std::vector<TrayAction> actions;
  bool busy = false;
  bool connected = false;
  host::TrayImage image = host::TrayImage::kIdle;

  bool operator==(const TrayStatus&) const = default;
};

// The status for what the shell last heard: the first matching row of the tray's table.
TrayStatus ComputeTrayStatus(const ShellState& state);

// The not-ready status that the tray starts with.
TrayStatus InitialTrayStatus();

// The tray icon and its menu as the connection goes. Refresh, Apply and the handlers run on the UI
// thread; action tasks run on threads of their own.
class TrayMenu {
 public:
  // Everything must outlive the menu. `show_window` brings the main window up, on the UI thread.
  TrayMenu(Clock& clock, host::Tray& tray, host::Desktop& desktop, Shell& shell,
           std::function<void()> show_window);
  ~TrayMenu() { tasks_.Wait(); }

  // Posts a refresh to the UI thread. Safe on any thread.
  void ScheduleRefresh();
  void Refresh();
  void Apply(const TrayStatus& status);

  void OnMenu(std::string_view id);
  // A left click, released, opens the window.
  void OnIconClick(bool left_button, bool released);
  void SetVisible(bool visible) { tray_.SetVisible(visible).IgnoreError(); }

  // Returns once every action task has ended.
  void WaitForActions() { tasks_.Wait(); }

 private:
  void RunAction(TrayAction action, int64_t clicked_ms, Shell::ChangeGuard change);

  Clock& clock_;
  host::Tray& tray_;
  host::Desktop& desktop_;
  Shell& shell_;
  const std::function<void()> show_window_;
  std::mutex shown_mutex_;
  TrayStatus shown_ = InitialTrayStatus();  // guarded by shown_mutex_
  TaskGroup tasks_;
};

}  // namespace brindlex::app
