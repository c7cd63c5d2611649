#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/host/host.h"
#include "app/host/linux/gtk_app.h"

namespace brindlex::host {

// A window with one web view on the embedded pages, and the bridge its page calls through.
// UI thread only, but for the replies and page channels it hands out.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // Restores the size, position and maximised state kept in `state_folder`.
  WebWindow(GtkApp& app, const WindowOptions& options, std::string state_folder);
  ~WebWindow() override;

  Result<> Show() override;
  Result<> Unminimize() override;
  Result<> Focus() override;
  Result<> Hide() override;
  Result<> Destroy() override;
  Result<bool> IsVisible() override;
  Result<bool> IsMinimized() override;
  Result<Theme> GetTheme() override;
  Result<> SetCaptionColor(uint32_t color) override;

  // Runs `script` in the page, if it is still the page of load `page`.
  void Evaluate(uint64_t page, const std::string& script);
  // A page's call, with its arguments as JSON text.
  void OnCall(const std::string& command, const std::string& body, Reply reply);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  void SaveState();
  void Report(WindowEventKind event);

  GtkApp& app_;
  const std::string label_;
  const std::string state_folder_;  // where the window keeps its place
  GtkWindow* window_;
  WebKitWebView* view_;
  WebKitUserContentManager* content_;
  uint64_t page_ = 0;  // moves on with every load, so that a new page hears nothing of the old
  bool destroyed_ = false;
  std::vector<gulong> setting_handlers_;
};

}  // namespace brindlex::host
