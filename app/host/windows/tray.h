#pragma once

#include "app/host/windows/win32.h"

#include <shellapi.h>
#include <map>
#include <string>

#include "app/host/host.h"
#include "app/host/windows/win_app.h"

namespace brindlex::host {

// The notification icon, id 1 of the host's hidden window, and its menu. UI thread only. It is put
// back whenever the shell starts again, with the look it had.
class NotifyTray final : public Tray {
 public:
  static constexpr UINT kIconId = 1;

  static Result<std::unique_ptr<NotifyTray>> Make(WinApp& app, const TrayOptions& options);

  // Made only by Make.
  class Key {
    friend class NotifyTray;
    Key() = default;
  };
  NotifyTray(Key key, WinApp& app, const TrayOptions& options);
  ~NotifyTray() override;

  Result<> SetStatusText(const std::string& text) override;
  Result<> RemoveItem(const std::string& id) override;
  Result<> InsertItem(size_t position, const std::string& id, bool enabled) override;
  Result<> SetQuitText(const std::string& text) override;
  Result<> SetImage(TrayImage image) override;
  Result<> SetTooltip(const std::string& text) override;
  Result<> SetVisible(bool visible) override;

  // The icon's callback message, as the shell sends it.
  void OnMessage(WPARAM wparam, LPARAM lparam);
  // Adds the icon again, after the shell restarted.
  void Restore();
  // Picks a menu item as a click would.
  void Choose(UINT command);

  HMENU menu() const { return menu_; }
  TrayImage image() const { return image_; }
  const std::wstring& tooltip() const { return tooltip_; }
  UINT CommandOf(const std::string& id) const;

 private:
  NOTIFYICONDATAW Data(UINT flags) const;
  Result<> Update(UINT flags);
  Result<> Add();
  void ShowMenu(int x, int y);

  WinApp& app_;
  const std::function<void(const std::string&)> on_menu_;
  const std::function<void(bool left_button, bool released)> on_icon_;
  HMENU menu_;
  std::map<std::string, UINT> commands_;  // by item id
  std::map<UINT, TrayItem> items_;        // by command
  std::map<TrayImage, Icon> icons_;
  TrayImage image_ = TrayImage::kIdle;
  std::wstring tooltip_;
  bool visible_ = true;
  bool added_ = false;
};

}  // namespace brindlex::host
