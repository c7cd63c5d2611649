#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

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
  // The title bar's background, and the colour of its title, as the system's 0x00BBGGRR. A host
  // whose system does not let the program colour its title bar keeps the system's colours.
  virtual Result<> SetCaptionColor(uint32_t color) = 0;
  virtual Result<> SetCaptionTextColor(uint32_t /*color*/) { return {}; }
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

// What a window reports to the program.
enum class WindowEventKind { kResized, kCloseRequested, kDestroyed, kThemeDark, kThemeLight };

// One embedded file, as the web view is given it.
struct PageFile {
  std::string_view type;  // its media type
  std::string_view body;
};

// A page's call: the command, its named arguments as one object, the calling window's label and
// the page's origin. `channel` is the page channel that arguments.channel names, if it names one.
struct Call {
  std::string command;
  json::Value arguments;
  std::string window;
  std::string origin;
  std::shared_ptr<PageChannel> channel;
};

// Settles the page's promise: resolved with the JSON text `value`, or rejected with it. Once, on
// any thread.
using Reply = std::function<void(bool resolved, std::string value)>;

// An item of the tray's menu; an empty id is a separator.
struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  std::vector<TrayItem> menu;     // in order, from the status line
  std::vector<TrayItem> actions;  // items that InsertItem may put in later
  // On the UI thread: a menu item's id; a click on the icon.
  std::function<void(const std::string& id)> on_menu;
  std::function<void(bool left_button, bool released)> on_icon;
};

// What the program gives the host at start.
struct AppOptions {
  std::string identifier;  // the program's reverse-domain name; it names its folders
  std::string title;
  std::vector<std::string> granted;  // the commands that a page may call; every other is refused
  std::string content_security_policy;
  // The embedded file at an absolute path such as "/index.html"; none when there is no such file.
  std::function<std::optional<PageFile>(std::string_view path)> pages;
  // On the UI thread. Returns whether it handled the command.
  std::function<bool(Call call, const Reply& reply)> on_call;
  // On the UI thread. Returns whether a close request may go ahead.
  std::function<bool(Window& window, WindowEventKind event)> on_window_event;
  // On the UI thread: whether a web view may load `address`, in its window or in a frame. Every
  // address it refuses, and every address when it is not set, stays unloaded.
  std::function<bool(std::string_view address)> allow_navigation;
  // On the UI thread: the program was started again.
  std::function<void()> on_second_instance;
  // What a start at login passes.
  std::vector<std::string> login_arguments = {"--hidden"};
  // On the UI thread: what the host has to tell the program's journal, such as a web view that
  // cannot start.
  std::function<void(std::string_view message)> log;
};

// The desktop for a real program: its event loop, single instance, windows and tray.
class App : public Desktop {
 public:
  // Starts the host on this, the UI thread. Fails with kErrHandedOver when another instance runs,
  // which was told to come forward.
  static Result<std::unique_ptr<App>> Start(AppOptions options);

  // The event loop, until Exit; returns its code.
  virtual int Run() = 0;
  virtual Result<std::unique_ptr<Tray>> CreateTray(const TrayOptions& options) = 0;
  virtual LaunchAtLogin& launch_at_login() = 0;
  // The origin that the pages are served from, as scheme and host.
  virtual std::string pages_scheme() const = 0;
  virtual std::string pages_host() const = 0;
  // The user's folders for this program: local (not carried between machines) and roaming.
  virtual Result<std::string> LocalFolder() const = 0;
  virtual Result<std::string> RoamingFolder() const = 0;
  // The machine's folder for programs' data.
  virtual std::string ProgramDataFolder() const = 0;
};

inline const Error kErrHandedOver{"another instance runs and was brought forward"};

}  // namespace brindlex::host
