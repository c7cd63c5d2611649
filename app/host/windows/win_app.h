#pragma once

#include "app/host/windows/win32.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/host.h"
#include "app/host/windows/com.h"

namespace brindlex::host {

class WebWindow;
class NotifyTray;

// The calling thread is in a single-threaded COM apartment while this lives. The web view's objects
// live in the UI thread's; the shell hands some of its work to extensions that are COM objects, and
// the file explorer's selection fails outright on a thread without an apartment. A thread already
// in a multithreaded one stays as it is.
class Apartment {
 public:
  Apartment()
      : joined_(
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment() {
    if (joined_) CoUninitialize();
  }

 private:
  const bool joined_;
};

// The first instance's claim on the program: while it is held, a second start signals `show` and
// ends.
struct InstanceClaim {
  HANDLE mutex = nullptr;
  HANDLE show = nullptr;  // an event that a second start sets
};

// The UI thread's message loop, the hidden window that hears the tray and the system, and what the
// windows share.
class WinApp final : public App {
 public:
  // The pages are served from here, as the web view serves a host of its own.
  static constexpr std::string_view kScheme = "https";
  static constexpr std::string_view kHost = "brindlex.localhost";

  WinApp(AppOptions options, InstanceClaim claim);
  ~WinApp() override;
  // Makes the hidden window; once, before anything else.
  Result<> Open();

  void Post(std::function<void()> task) override;
  void Exit(int code) override;
  Result<> OpenUrl(const std::string& url) override;
  Result<> RevealFile(const std::string& path) override;
  Result<std::optional<Monitor>> PrimaryMonitor() override;
  std::shared_ptr<Window> FindWindow(const std::string& label) override;
  Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& options) override;
  Result<> StartProgram(const std::string& path,
                        const std::vector<std::string>& arguments) override;

  int Run() override;
  Result<std::unique_ptr<Tray>> CreateTray(const TrayOptions& options) override;
  LaunchAtLogin& launch_at_login() override { return *launch_; }
  std::string pages_scheme() const override { return std::string(kScheme); }
  std::string pages_host() const override { return std::string(kHost); }
  Result<std::string> LocalFolder() const override;
  Result<std::string> RoamingFolder() const override;
  std::string ProgramDataFolder() const override;

  const AppOptions& options() const { return options_; }
  HWND window() const { return window_; }
  void Forget(const std::string& label) { windows_.erase(label); }
  void Log(std::string_view message) const;
  // The web view's environment, shared by the windows; made on first use. `ready` runs on the UI
  // thread, perhaps before this returns.
  void WithEnvironment(
      std::function<void(Result<webview2::ComPtr<webview2::ICoreWebView2Environment>>)> ready);

  // The tray makes itself known, so that the system's messages reach it; it leaves with Forget.
  void Adopt(NotifyTray* tray) { trays_.push_back(tray); }
  void Forget(NotifyTray* tray);

  // The hidden window's messages.
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  void RunPosted();

  const Apartment apartment_;  // of the UI thread, which makes the host and runs it; left last
  AppOptions options_;
  const InstanceClaim claim_;
  HWND window_ = nullptr;       // owned: the hidden message window
  const UINT taskbar_created_;  // the message the shell broadcasts when it starts again
  std::unique_ptr<LaunchAtLogin> launch_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
  std::vector<NotifyTray*> trays_;
  int exit_code_ = 0;
  bool ending_ = false;

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;  // guarded by posted_mutex_

  enum class EnvironmentState { kNone, kMaking, kReady, kFailed };
  EnvironmentState environment_state_ = EnvironmentState::kNone;
  webview2::ComPtr<webview2::ICoreWebView2Environment> environment_;
  Error environment_error_{"no web view"};
  std::vector<std::function<void(Result<webview2::ComPtr<webview2::ICoreWebView2Environment>>)>>
      environment_waiting_;
  HMODULE loader_ = nullptr;  // kept for the life of the process, as its objects may be
  // Held while this lives, for completions that may come after it is gone.
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Messages of the host's own.
inline constexpr UINT kMessagePosted = WM_APP + 1;
inline constexpr UINT kMessageTray = WM_APP + 2;

// Whether the address is one of the pages': exactly their scheme and host, nothing more.
bool IsPagesAddress(std::wstring_view address);
// The path of a pages address, without its query and fragment; empty for any other address.
std::string PagesPath(std::wstring_view address);

// The window classes, named by the program's identifier, so that each program finds its own.
std::wstring HostWindowClass(const std::string& identifier);
std::wstring MainWindowClass(const std::string& identifier);

// Claims the program for this process, or signals the running instance and returns no claim.
Result<std::optional<InstanceClaim>> ClaimInstance(const std::string& identifier);

// The user's Run key entry, named `name`, starts the program with `arguments` at login.
std::unique_ptr<LaunchAtLogin> NewRunKey(const std::string& name,
                                         const std::vector<std::string>& arguments);
// A command line for the program and its arguments, quoted as the system's parser reads it.
std::wstring CommandLine(const std::wstring& program, const std::vector<std::string>& arguments);

// The program's own executable, and its folder.
std::wstring ProgramPath();
std::wstring ProgramFolder();

// The desktop's theme, from the user's personalisation settings.
Theme SystemTheme();

// An icon of the program's artwork, `size` pixels square; null when it cannot be made.
struct IconDestroyer {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;
Icon MakeIcon(const std::vector<uint8_t>& rgba, int size);

}  // namespace brindlex::host
