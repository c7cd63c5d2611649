/*
 * Keeps the program's icon in the shell's notification area and turns the shell's messages into
 * calls of the callbacks from the tray's options. Make numbers the items once; after that they go
 * in and out of the menu under the same numbers. Image, tooltip and visibility are stored before
 * the shell is told, so an icon that must be added again gets the latest look. A choice runs from
 * OnMessage through ShowMenu to Choose.
 */
#include "app/host/windows/tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>

#include "app/host/artwork.h"

namespace brindlex::host {
namespace {

// A menu text shows "&" as itself, not as the mark of a shortcut key.
std::wstring MenuText(const std::string& text) {
  std::wstring wide;
  for (const wchar_t c : Wide(text)) {
    // The system draws a doubled mark as one: "A & B" is stored as "A && B".
    if (c == L'&') wide += L'&';
    wide += c;
  }
  return wide;
}

Result<> SetText(HMENU menu, UINT command, const std::string& text) {
  std::wstring wide = MenuText(text);
  MENUITEMINFOW info{.cbSize = sizeof(MENUITEMINFOW), .fMask = MIIM_STRING};
  info.dwTypeData = wide.data();
  if (!SetMenuItemInfoW(menu, command, FALSE, &info)) return LastError("the menu item stays");
  return {};
}

}  // namespace

Result<std::unique_ptr<Tray>> WinApp::CreateTray(const TrayOptions& options) {
  ASSIGN_OR_RETURN(std::unique_ptr<NotifyTray> tray, NotifyTray::Make(*this, options));
  return std::unique_ptr<Tray>(std::move(tray));
}

Result<std::unique_ptr<NotifyTray>> NotifyTray::Make(WinApp& app, const TrayOptions& options) {
  auto tray = std::make_unique<NotifyTray>(Key(), app, options);
  if (!tray->menu_) return LastError("the tray's menu cannot be made");
  // 0 is kept for "no item", both in CommandOf and in the result of TrackPopupMenuEx. Separators
  // take no number: status, separator, open, separator, quit become 1, 2 and 3, and the first
  // action gets 4. Actions are only recorded here; InsertItem puts them in the menu.
  UINT next = 1;
  for (const bool in_menu : {true, false}) {
    for (const TrayItem& item : in_menu ? options.menu : options.actions) {
      if (item.id.empty()) {
        if (in_menu) AppendMenuW(tray->menu_, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      const UINT command = next++;
      tray->commands_[item.id] = command;
      tray->items_[command] = item;
      if (!in_menu) continue;
      const std::wstring text = MenuText(item.text);
      if (!AppendMenuW(tray->menu_, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), command,
                       text.c_str())) {
        return LastError("the tray's menu cannot be made");
      }
    }
  }
  tray->tooltip_ = Wide(app.options().title);
  // A shell that is not running yet adds the icon when it starts and says so.
  tray->Add().IgnoreError();
  app.Adopt(tray.get());
  return tray;
}

NotifyTray::NotifyTray(Key /*key*/, WinApp& app, const TrayOptions& options)
    : app_(app), on_menu_(options.on_menu), on_icon_(options.on_icon), menu_(CreatePopupMenu()) {}

NotifyTray::~NotifyTray() {
  // A tray that Make gives up on also ends here, so Forget is called even for one that was not
  // adopted. The app must outlive the tray, since Data still asks for its window.
  app_.Forget(this);
  if (added_) {
    NOTIFYICONDATAW data = Data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (menu_) DestroyMenu(menu_);
}

UINT NotifyTray::CommandOf(const std::string& id) const {
  const auto found = commands_.find(id);
  return found == commands_.end() ? 0 : found->second;
}

NOTIFYICONDATAW NotifyTray::Data(UINT flags) const {
  NOTIFYICONDATAW data{.cbSize = sizeof(NOTIFYICONDATAW),
                       .hWnd = app_.window(),
                       .uID = kIconId,
                       .uFlags = flags,
                       .uCallbackMessage = kMessageTray};
  if (flags & NIF_ICON) {
    const auto icon = icons_.find(image_);
    data.hIcon = icon == icons_.end() ? nullptr : icon->second.get();
  }
  if (flags & NIF_TIP) {
    // The last place keeps the zero from data's initialization: szTip holds 128 characters, so a
    // tooltip of 200 is cut to 127. Under version 4 the shell shows this text only with
    // NIF_SHOWTIP.
    const size_t length = std::min(tooltip_.size(), std::size(data.szTip) - 1);
    std::copy_n(tooltip_.begin(), length, data.szTip);
    data.uFlags |= NIF_SHOWTIP;
  }
  if (flags & NIF_STATE) {
    data.dwState = visible_ ? 0 : NIS_HIDDEN;
    data.dwStateMask = NIS_HIDDEN;
  }
  return data;
}

Result<> NotifyTray::Add() {
  // Drawn for the tray's size now: the shell may have come back at another scale.
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForSystem());
  icons_.clear();
  for (const TrayImage image :
       {TrayImage::kIdle, TrayImage::kBusy, TrayImage::kConnected, TrayImage::kBlocked}) {
    Icon icon = MakeIcon(DrawTrayImage(image, size), size);
    if (!icon) return LastError("the tray's images cannot be made");
    icons_[image] = std::move(icon);
  }
  NOTIFYICONDATAW data = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_STATE);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return Error("the shell does not take the tray icon");
  added_ = true;
  // The version belongs to the icon just added, so it is set after each NIM_ADD. OnMessage relies
  // on the way version 4 packs its parameters.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return {};
}

void NotifyTray::Restore() {
  // If adding fails, this stays false and the next Update tries again.
  added_ = false;
  Add().IgnoreError();
}

Result<> NotifyTray::Update(UINT flags) {
  // Add sends every field, so the flags do not matter here.
  if (!added_) return Add();
  NOTIFYICONDATAW data = Data(flags);
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return Error("the shell does not change the icon");
  return {};
}

Result<> NotifyTray::SetStatusText(const std::string& text) {
  const UINT command = CommandOf("status");
  if (!command) return Error("no such item");
  return SetText(menu_, command, text);
}

Result<> NotifyTray::SetQuitText(const std::string& text) {
  const UINT command = CommandOf("quit");
  if (!command) return Error("no such item");
  return SetText(menu_, command, text);
}

Result<> NotifyTray::RemoveItem(const std::string& id) {
  const UINT command = CommandOf(id);
  if (!command) return Error("no such item");
  // The maps keep their entries, so InsertItem can bring the item back. Removing one that is
  // already out is no error.
  RemoveMenu(menu_, command, MF_BYCOMMAND);
  return {};
}

Result<> NotifyTray::InsertItem(size_t position, const std::string& id, bool enabled) {
  const UINT command = CommandOf(id);
  if (!command) return Error("no such item");
  // Taken out first, so an item already shown is moved, not doubled, and position counts the menu
  // without it. Position 1 is right under the first item.
  RemoveMenu(menu_, command, MF_BYCOMMAND);
  std::wstring text = MenuText(items_.at(command).text);
  MENUITEMINFOW info{.cbSize = sizeof(MENUITEMINFOW),
                     .fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE,
                     .fType = MFT_STRING,
                     .fState = static_cast<UINT>(enabled ? MFS_ENABLED : MFS_DISABLED),
                     .wID = command};
  info.dwTypeData = text.data();
  if (!InsertMenuItemW(menu_, static_cast<UINT>(position), TRUE, &info)) {
    return LastError("the menu item cannot be put in");
  }
  return {};
}

Result<> NotifyTray::SetImage(TrayImage image) {
  image_ = image;
  return Update(NIF_ICON);
}

Result<> NotifyTray::SetTooltip(const std::string& text) {
  tooltip_ = Wide(text);
  return Update(NIF_TIP);
}

Result<> NotifyTray::SetVisible(bool visible) {
  visible_ = visible;
  return Update(NIF_STATE);
}

void NotifyTray::OnMessage(WPARAM wparam, LPARAM lparam) {
  // Version 4 of the icon's messages: the event in the low word, the anchor point in wparam.
  if (HIWORD(lparam) != kIconId) return;
  // Signed, since a monitor left of the primary one has negative coordinates.
  const int x = GET_X_LPARAM(wparam);
  const int y = GET_Y_LPARAM(wparam);
  switch (LOWORD(lparam)) {
    case WM_LBUTTONDOWN:
      if (on_icon_) on_icon_(true, false);
      break;
    case WM_LBUTTONUP:
    // A choice by keyboard arrives as a release with no press before it.
    case NIN_KEYSELECT:
      if (on_icon_) on_icon_(true, true);
      break;
    case WM_RBUTTONDOWN:
      if (on_icon_) on_icon_(false, false);
      break;
    case WM_RBUTTONUP:
      if (on_icon_) on_icon_(false, true);
      break;
    case WM_CONTEXTMENU:
      ShowMenu(x, y);
      break;
    default:
      break;
  }
}

void NotifyTray::ShowMenu(int x, int y) {
  // The menu closes when the user clicks elsewhere only if its window is in front.
  SetForegroundWindow(app_.window());
  const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  const auto command =
      static_cast<UINT>(TrackPopupMenuEx(menu_, flags, x, y, app_.window(), nullptr));
  // Without this message the menu may close at once the next time it is opened.
  PostMessageW(app_.window(), WM_NULL, 0, 0);
  if (command) Choose(command);
}

void NotifyTray::Choose(UINT command) {
  const auto found = items_.find(command);
  if (found == items_.end() || !on_menu_) return;
  MENUITEMINFOW info{.cbSize = sizeof(MENUITEMINFOW), .fMask = MIIM_STATE};
  // The call fails for an action that is not in the menu now, though items_ knows it. MFS_DISABLED
  // covers the grayed and the disabled bit, so either one refuses the choice. ShowMenu's loop
  // handles messages, so the item may have changed while the menu was open.
  if (!GetMenuItemInfoW(menu_, command, FALSE, &info) || (info.fState & MFS_DISABLED)) return;
  on_menu_(found->second.id);
}

}  // namespace brindlex::host
