#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brindlex::host {

// The channel a page subscribed: carries one JSON message at a time to it. Safe on any thread.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void Send(std::string message) = 0;
};

// The tray icon's four looks.
enum class TrayImage { kIdle, kBusy, kConnected, kBlocked };

// The notification icon with its menu: a status line, the action items after it, then "open" and
// "quit". Every call is made on the UI thread; a failure leaves the icon as it was.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<> SetStatusText(const std::string& text) = 0;
  // Takes the action item out of the menu, if it is there.
  virtual Result<> RemoveItem(const std::string& id) = 0;
  // Puts the action item at `position`, counted from the status line's 0.
  virtual Result<> InsertItem(size_t position, const std::string& id, bool enabled) = 0;
  virtual Result<> SetQuitText(const std::string& text) = 0;
  virtual Result<> SetImage(TrayImage image) = 0;
  virtual Result<> SetTooltip(const std::string& text) = 0;
  virtual Result<> SetVisible(bool visible) = 0;
};

enum class Theme { kDark, kLight };

// The one main window and its web view. Every call is made on the UI thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual Result<> Show() = 0;
  virtual Result<> Unminimize() = 0;
  virtual Result<> Focus() = 0;
  virtual Result<> Hide() = 0;
  virtual Result<> Destroy() = 0;
  virtual Result<bool> IsVisible() = 0;
  virtual Result<bool> IsMinimized() = 0;
  virtual Result<Theme> GetTheme() = 0;
  // The title bar's background and text, as the system's 0x00BBGGRR.
  virtual Result<> SetCaptionColor(uint32_t color) = 0;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string entry;  // the embedded page it opens
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  uint32_t background = 0;  // RGBA
};

// The primary monitor: its whole height in physical pixels and its scale (DPI / 96).
struct Monitor {
  double height = 0;
  double scale = 1;
};

// Whether the program starts when the user logs in.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<bool> IsEnabled() = 0;
  virtual Result<> Enable() = 0;
  virtual Result<> Disable() = 0;
};

// What the program asks of the desktop. Safe on any thread unless said otherwise.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Runs `task` on the UI thread, later. Dropped when the loop has ended.
  virtual void Post(std::function<void()> task) = 0;
  // Ends the event loop, and then the process, with `code`.
  virtual void Exit(int code) = 0;
  // In the user's browser.
  virtual Result<> OpenUrl(const std::string& url) = 0;
  // Opens the file explorer with the file selected.
  virtual Result<> RevealFile(const std::string& path) = 0;
  // UI thread only. None when there is no monitor.
  virtual Result<std::optional<Monitor>> PrimaryMonitor() = 0;
  // UI thread only. The window with that label, if it exists.
  virtual std::shared_ptr<Window> FindWindow(const std::string& label) = 0;
  virtual Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& options) = 0;
  // Starts a program as the user, without waiting for it.
  virtual Result<> StartProgram(const std::string& path,
                                const std::vector<std::string>& arguments) = 0;
};

}  // namespace brindlex::host
