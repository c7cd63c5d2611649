#include "app/host/windows/web_window.h"

#include <dwmapi.h>
#include <fmt/format.h>

#include <cmath>

#include "app/host/artwork.h"
#include "app/host/window_state.h"

namespace brindlex::host {
namespace {

// The window manager's title-bar colours, which the system headers do not name yet.
constexpr DWORD kCaptionColor = 35;
constexpr DWORD kTextColor = 36;

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    auto* self = static_cast<WebWindow*>(create->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->Bind(window);
  }
  auto* self = reinterpret_cast<WebWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && self->handle() == window) return self->OnMessage(message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExtendedStyle = 0;

}  // namespace

Result<std::shared_ptr<WebWindow>> WebWindow::Make(WinApp& app, const WindowOptions& options,
                                                   std::string state_folder) {
  auto window = std::make_shared<WebWindow>(app, options, std::move(state_folder));
  RETURN_IF_ERROR(window->Open());
  return window;
}

WebWindow::WebWindow(WinApp& app, const WindowOptions& options, std::string state_folder)
    : app_(app), label_(options.label), options_(options), state_folder_(std::move(state_folder)) {}

WebWindow::~WebWindow() {
  view_.reset();
  if (window_ && !destroyed_) {
    destroyed_ = true;
    DestroyWindow(window_);
  }
  if (background_) DeleteObject(background_);
}

SIZE WebWindow::Outer(double width, double height) const {
  const UINT dpi = window_ ? GetDpiForWindow(window_) : GetDpiForSystem();
  const double scale = double(dpi) / USER_DEFAULT_SCREEN_DPI;
  RECT rect{0, 0, LONG(std::lround(width * scale)), LONG(std::lround(height * scale))};
  AdjustWindowRectExForDpi(&rect, kStyle, FALSE, kExtendedStyle, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

Result<> WebWindow::Open() {
  const std::wstring class_name = MainWindowClass(app_.options().identifier);
  const uint32_t rgba = options_.background;
  background_ = CreateSolidBrush(RGB(rgba >> 24, (rgba >> 16) & 0xFF, (rgba >> 8) & 0xFF));
  const int big = GetSystemMetrics(SM_CXICON);
  const int small = GetSystemMetrics(SM_CXSMICON);
  big_icon_ = MakeIcon(DrawProgramIcon(big), big);
  small_icon_ = MakeIcon(DrawProgramIcon(small), small);
  const WNDCLASSEXW window_class{.cbSize = sizeof(WNDCLASSEXW),
                                 .lpfnWndProc = &WindowProcedure,
                                 .hInstance = GetModuleHandleW(nullptr),
                                 .hCursor = LoadCursorW(nullptr, IDC_ARROW),
                                 .lpszClassName = class_name.c_str()};
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return LastError("the window class cannot be registered");
  }
  const std::wstring title = Wide(options_.title);
  const SIZE size = Outer(options_.width, options_.height);
  window_ = CreateWindowExW(kExtendedStyle, class_name.c_str(), title.c_str(), kStyle,
                            CW_USEDEFAULT, CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (!window_) return LastError("the window cannot be made");
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_.get()));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_.get()));
  // Made at the system's scale; the monitor it landed on may have another.
  const SIZE scaled = Outer(options_.width, options_.height);
  SetWindowPos(window_, nullptr, 0, 0, scaled.cx, scaled.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  Restore();
  return {};
}

void WebWindow::StartWebView() {
  view_ = std::make_shared<PageView>(app_, window_, label_, options_.entry, options_.background);
  view_->Start();
}

// The kept state is used only when its window would be on a monitor that is there now.
void WebWindow::Restore() {
  const WindowState kept = ReadWindowState(state_folder_);
  if (kept.width && kept.height && kept.x && kept.y) {
    const SIZE least = Outer(options_.min_width, options_.min_height);
    const RECT rect{*kept.x, *kept.y, *kept.x + *kept.width, *kept.y + *kept.height};
    if (*kept.width >= least.cx && *kept.height >= least.cy &&
        MonitorFromRect(&rect, MONITOR_DEFAULTTONULL)) {
      WINDOWPLACEMENT placement{
          .length = sizeof(WINDOWPLACEMENT), .showCmd = SW_HIDE, .rcNormalPosition = rect};
      SetWindowPlacement(window_, &placement);
    }
  }
  ShowWindow(window_, kept.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
}

void WebWindow::SaveState() {
  if (destroyed_ || !window_) return;
  WINDOWPLACEMENT placement{.length = sizeof(WINDOWPLACEMENT)};
  if (!GetWindowPlacement(window_, &placement)) return;
  const RECT& rect = placement.rcNormalPosition;
  WriteWindowState(state_folder_,
                   {.width = rect.right - rect.left,
                    .height = rect.bottom - rect.top,
                    .x = rect.left,
                    .y = rect.top,
                    .maximized = placement.showCmd == SW_SHOWMAXIMIZED || IsZoomed(window_) != 0});
}

void WebWindow::Report(WindowEventKind event) {
  const auto& handler = app_.options().on_window_event;
  if (handler) handler(*this, event);
}

LRESULT WebWindow::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND: {
      RECT rect;
      GetClientRect(window_, &rect);
      FillRect(reinterpret_cast<HDC>(wparam), &rect, background_);
      return 1;
    }
    case WM_GETMINMAXINFO: {
      const SIZE least = Outer(options_.min_width, options_.min_height);
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
      info->ptMinTrackSize = POINT{least.cx, least.cy};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (view_) view_->Resize();
      if (view_) view_->SetVisible(wparam != SIZE_MINIMIZED && IsWindowVisible(window_));
      Report(WindowEventKind::kResized);
      return 0;
    case WM_WINDOWPOSCHANGED: {
      const auto* position = reinterpret_cast<const WINDOWPOS*>(lparam);
      if (position->flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) {
        if (view_) view_->SetVisible((position->flags & SWP_SHOWWINDOW) && !IsIconic(window_));
        Report(WindowEventKind::kResized);
      }
      break;
    }
    case WM_SETFOCUS:
      if (view_) view_->Focus();
      return 0;
    case WM_SETTINGCHANGE:
      if (lparam &&
          std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet") {
        Report(SystemTheme() == Theme::kDark ? WindowEventKind::kThemeDark
                                             : WindowEventKind::kThemeLight);
      }
      break;
    case WM_CLOSE: {
      SaveState();
      const auto& handler = app_.options().on_window_event;
      if (handler && !handler(*this, WindowEventKind::kCloseRequested)) return 0;
      DestroyWindow(window_);
      return 0;
    }
    case WM_DESTROY: {
      if (destroyed_) break;
      destroyed_ = true;
      // Keeps itself until the program has heard.
      const std::shared_ptr<WebWindow> keep = shared_from_this();
      view_.reset();
      app_.Forget(label_);
      Report(WindowEventKind::kDestroyed);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

Result<> WebWindow::Show() {
  if (destroyed_) return Error("the window is gone");
  ShowWindow(window_, SW_SHOW);
  return {};
}

Result<> WebWindow::Unminimize() {
  if (destroyed_) return Error("the window is gone");
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  return {};
}

Result<> WebWindow::Focus() {
  if (destroyed_) return Error("the window is gone");
  if (!SetForegroundWindow(window_)) return Error("the system keeps another window in front");
  SetFocus(window_);
  return {};
}

Result<> WebWindow::Hide() {
  if (destroyed_) return Error("the window is gone");
  SaveState();
  ShowWindow(window_, SW_HIDE);
  return {};
}

Result<> WebWindow::Destroy() {
  if (destroyed_) return Error("the window is gone");
  SaveState();
  if (!DestroyWindow(window_)) return LastError("the window stays");
  return {};
}

Result<bool> WebWindow::IsVisible() {
  if (destroyed_) return Error("the window is gone");
  return IsWindowVisible(window_) != 0;
}

Result<bool> WebWindow::IsMinimized() {
  if (destroyed_) return Error("the window is gone");
  return IsIconic(window_) != 0;
}

Result<Theme> WebWindow::GetTheme() { return SystemTheme(); }

Result<> WebWindow::SetCaptionColor(uint32_t color) {
  if (destroyed_) return Error("the window is gone");
  const DWORD value = color;
  const HRESULT set = DwmSetWindowAttribute(window_, kCaptionColor, &value, sizeof value);
  if (FAILED(set)) return ErrorOf("the title bar keeps its colour", DWORD(set));
  return {};
}

Result<> WebWindow::SetCaptionTextColor(uint32_t color) {
  if (destroyed_) return Error("the window is gone");
  const DWORD value = color;
  const HRESULT set = DwmSetWindowAttribute(window_, kTextColor, &value, sizeof value);
  if (FAILED(set)) return ErrorOf("the title keeps its colour", DWORD(set));
  return {};
}

}  // namespace brindlex::host
