#pragma once

#include "app/host/windows/win32.h"

#include <memory>
#include <string>

#include "app/host/host.h"
#include "app/host/windows/page_view.h"
#include "app/host/windows/win_app.h"

namespace brindlex::host {

// A top-level window with one web view on the embedded pages. UI thread only.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // Restores the size, position and maximised state kept in `state_folder`, and shows the window.
  static Result<std::shared_ptr<WebWindow>> Make(WinApp& app, const WindowOptions& options,
                                                 std::string state_folder);
  WebWindow(WinApp& app, const WindowOptions& options, std::string state_folder);
  ~WebWindow() override;

  // Starts the web view, which comes later; without one the window shows its background.
  void StartWebView();

  Result<> Show() override;
  Result<> Unminimize() override;
  Result<> Focus() override;
  Result<> Hide() override;
  Result<> Destroy() override;
  Result<bool> IsVisible() override;
  Result<bool> IsMinimized() override;
  Result<Theme> GetTheme() override;
  Result<> SetCaptionColor(uint32_t color) override;
  Result<> SetCaptionTextColor(uint32_t color) override;

  HWND handle() const { return window_; }
  const std::string& label() const { return label_; }

  // The window's messages, from its creation on.
  void Bind(HWND window) { window_ = window; }
  LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  Result<> Open();
  void Restore();
  void SaveState();
  void Report(WindowEventKind event);
  SIZE Outer(double width, double height) const;

  WinApp& app_;
  const std::string label_;
  const WindowOptions options_;
  const std::string state_folder_;  // where the window keeps its place, in UTF-8
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  Icon big_icon_;
  Icon small_icon_;
  std::shared_ptr<PageView> view_;
  bool destroyed_ = false;
};

}  // namespace brindlex::host
