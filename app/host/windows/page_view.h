#pragma once

#include "app/host/windows/win32.h"

#include <cstdint>
#include <memory>
#include <string>

#include "app/host/host.h"
#include "app/host/windows/com.h"

namespace brindlex::host {

class WinApp;

// The web view inside a window: it serves the embedded pages with their policy, lets them go
// nowhere else, opens no other window, and carries the pages' calls to the program. UI thread
// only, but for the replies and page channels it hands out.
class PageView : public std::enable_shared_from_this<PageView> {
 public:
  PageView(WinApp& app, HWND parent, std::string label, std::string entry, uint32_t background);
  ~PageView();

  // Asks for the web view; it comes later, on the UI thread, or the log says why not.
  void Start();
  void Resize();
  void SetVisible(bool visible);
  void Focus();

  // A message that the page posted, as its JSON text, from the document at `source`.
  void OnMessage(std::wstring_view source, std::wstring_view json);
  // Posts `json` to the page, unless the page has changed since `page`.
  void Send(uint64_t page, const std::string& json);

 private:
  void Attach(webview2::ComPtr<webview2::ICoreWebView2Environment> environment,
              webview2::ComPtr<webview2::ICoreWebView2Controller> controller);
  void Serve(webview2::ICoreWebView2WebResourceRequestedEventArgs* arguments);
  void Reply(uint64_t page, int64_t call, bool resolved, const std::string& value);

  WinApp& app_;
  const HWND parent_;
  const std::string label_;
  const std::string entry_;
  const uint32_t background_;  // RGBA
  webview2::ComPtr<webview2::ICoreWebView2Environment> environment_;
  webview2::ComPtr<webview2::ICoreWebView2Controller> controller_;
  webview2::ComPtr<webview2::ICoreWebView2> view_;
  struct Tokens {
    INT64 navigation = 0, frame_navigation = 0, new_window = 0, permission = 0, resource = 0,
          message = 0;
  } tokens_;
  uint64_t page_ =
      0;  // moves on with every navigation, so that a new page hears nothing of the old
  bool visible_ = true;
};

}  // namespace brindlex::host
