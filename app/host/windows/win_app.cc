#include "app/host/windows/win_app.h"

#include <dwmapi.h>
#include <fmt/format.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdlib>

#include "app/host/windows/tray.h"
#include "app/host/windows/web_window.h"

namespace brindlex::host {
namespace {

// The loader's one entry: browser folder, user-data folder, options, completion.
using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
    LPCWSTR, LPCWSTR, void*, webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

LRESULT CALLBACK HostWindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* app = reinterpret_cast<WinApp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (app && app->window() == window) return app->OnMessage(message, wparam, lparam);
  return DefWindowProcW(window, message, wparam, lparam);
}

Result<std::string> KnownFolder(REFKNOWNFOLDERID id, const std::string& identifier) {
  PWSTR path = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(result)) {
    CoTaskMemFree(path);
    return ErrorOf("the user's folder is unknown", static_cast<DWORD>(result));
  }
  std::string folder = Narrow(path);
  CoTaskMemFree(path);
  return folder + "\\" + identifier;
}

}  // namespace

Error ErrorOf(std::string_view what, DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string said = length ? Narrow(std::wstring_view(text, length)) : "";
  LocalFree(text);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == '.')) {
    said.pop_back();
  }
  if (said.empty()) said = fmt::format("error {:#x}", code);
  return Error(fmt::format("{}: {}", what, said));
}

Error LastError(std::string_view what) { return ErrorOf(what, GetLastError()); }

bool IsPagesAddress(std::wstring_view address) {
  const std::wstring origin = Wide(fmt::format("{}://{}", WinApp::kScheme, WinApp::kHost));
  if (!address.starts_with(origin)) return false;
  const std::wstring_view rest = address.substr(origin.size());
  return rest.empty() || rest.front() == L'/' || rest.front() == L'?' || rest.front() == L'#';
}

std::string PagesPath(std::wstring_view address) {
  if (!IsPagesAddress(address)) return "";
  const std::wstring origin = Wide(fmt::format("{}://{}", WinApp::kScheme, WinApp::kHost));
  std::wstring_view path = address.substr(origin.size());
  path = path.substr(0, path.find_first_of(L"?#"));
  return path.empty() ? "/" : Narrow(path);
}

std::wstring HostWindowClass(const std::string& identifier) { return Wide(identifier + ".host"); }
std::wstring MainWindowClass(const std::string& identifier) { return Wide(identifier + ".window"); }

std::wstring ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::wstring ProgramFolder() {
  std::wstring path = ProgramPath();
  return path.substr(0, path.find_last_of(L'\\'));
}

Theme SystemTheme() {
  DWORD light = 1;
  DWORD size = sizeof light;
  // A missing value is Windows' default, the light theme.
  RegGetValueW(HKEY_CURRENT_USER,
               L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
               L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return light ? Theme::kLight : Theme::kDark;
}

Icon MakeIcon(const std::vector<uint8_t>& rgba, int size) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top down, as the artwork is drawn
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                   DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  auto* pixels = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i + 3 < rgba.size() && i / 4 < size_t(size) * size; i += 4) {
    pixels[i] = rgba[i + 2];
    pixels[i + 1] = rgba[i + 1];
    pixels[i + 2] = rgba[i];
    pixels[i + 3] = rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{.fIcon = TRUE, .hbmMask = mask, .hbmColor = color};
  Icon icon(mask ? CreateIconIndirect(&info) : nullptr);
  if (mask) DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

Result<std::unique_ptr<App>> App::Start(AppOptions options) {
  ASSIGN_OR_RETURN(const std::optional<InstanceClaim> claim, ClaimInstance(options.identifier));
  if (!claim) return kErrHandedOver;
  auto app = std::make_unique<WinApp>(std::move(options), *claim);
  RETURN_IF_ERROR(app->Open());
  return std::unique_ptr<App>(std::move(app));
}

WinApp::WinApp(AppOptions options, InstanceClaim claim)
    : options_(std::move(options)),
      claim_(claim),
      taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")),
      launch_(NewRunKey(options_.title, options_.login_arguments)) {}

Result<> WinApp::Open() {
  const std::wstring class_name = HostWindowClass(options_.identifier);
  const WNDCLASSEXW window_class{.cbSize = sizeof(WNDCLASSEXW),
                                 .lpfnWndProc = &HostWindowProcedure,
                                 .hInstance = GetModuleHandleW(nullptr),
                                 .lpszClassName = class_name.c_str()};
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return LastError("the host's window class cannot be registered");
  }
  // A top-level window that is never shown: a message-only one would not hear the shell's
  // broadcasts.
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, class_name.c_str(), L"", WS_POPUP, 0, 0, 0, 0,
                            nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!window_) return LastError("the host's window cannot be made");
  // The shell's restart reaches the program even when it runs with more rights than the shell.
  ChangeWindowMessageFilterEx(window_, taskbar_created_, MSGFLT_ALLOW, nullptr);
  return {};
}

WinApp::~WinApp() {
  for (auto& [label, window] : std::map(windows_)) window->Destroy().IgnoreError();
  windows_.clear();
  environment_ = {};
  if (window_) DestroyWindow(window_);
  {
    const std::lock_guard lock(posted_mutex_);
    posted_.clear();
  }
  CloseHandle(claim_.show);
  CloseHandle(claim_.mutex);
}

void WinApp::Log(std::string_view message) const {
  if (options_.log) options_.log(message);
}

void WinApp::Post(std::function<void()> task) {
  {
    const std::lock_guard lock(posted_mutex_);
    if (ending_) return;
    posted_.push_back(std::move(task));
  }
  PostMessageW(window_, kMessagePosted, 0, 0);
}

void WinApp::RunPosted() {
  for (;;) {
    std::function<void()> task;
    {
      const std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

void WinApp::Exit(int code) {
  Post([this, code] {
    exit_code_ = code;
    PostQuitMessage(code);
  });
}

int WinApp::Run() {
  for (;;) {
    // The second start's signal comes first, then whatever input waits.
    const DWORD woken =
        MsgWaitForMultipleObjectsEx(1, &claim_.show, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0 && options_.on_second_instance) options_.on_second_instance();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        const std::lock_guard lock(posted_mutex_);
        ending_ = true;
        posted_.clear();
        return exit_code_;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

LRESULT WinApp::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kMessagePosted) {
    RunPosted();
    return 0;
  }
  if (message == kMessageTray) {
    for (NotifyTray* tray : trays_) tray->OnMessage(wparam, lparam);
    return 0;
  }
  if (message == taskbar_created_) {
    for (NotifyTray* tray : trays_) tray->Restore();
    return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

void WinApp::Forget(NotifyTray* tray) { std::erase(trays_, tray); }

Result<> WinApp::OpenUrl(const std::string& url) {
  const Apartment apartment;
  const std::wstring address = Wide(url);
  const auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (started <= 32) return ErrorOf("the browser could not be opened", static_cast<DWORD>(started));
  return {};
}

Result<> WinApp::RevealFile(const std::string& path) {
  const Apartment apartment;
  const std::wstring file = Wide(path);
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str());
  if (!item) return Error("the file explorer cannot find the file");
  const HRESULT shown = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  ILFree(item);
  if (FAILED(shown)) return ErrorOf("the file explorer cannot show the file", DWORD(shown));
  return {};
}

Result<std::optional<Monitor>> WinApp::PrimaryMonitor() {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
  if (!monitor) return std::optional<Monitor>();
  MONITORINFO info{.cbSize = sizeof(MONITORINFO)};
  if (!GetMonitorInfoW(monitor, &info)) return LastError("the monitor cannot be read");
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI, dpi_y = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
    dpi_y = GetDpiForSystem();
  }
  return std::optional<Monitor>(
      Monitor{.height = double(info.rcMonitor.bottom - info.rcMonitor.top),
              .scale = double(dpi_y) / USER_DEFAULT_SCREEN_DPI});
}

std::shared_ptr<Window> WinApp::FindWindow(const std::string& label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> WinApp::CreateWindow(const WindowOptions& options) {
  if (windows_.contains(options.label)) return Error("a window with that label exists");
  ASSIGN_OR_RETURN(const std::string folder, RoamingFolder());
  ASSIGN_OR_RETURN(std::shared_ptr<WebWindow> window, WebWindow::Make(*this, options, folder));
  windows_[options.label] = window;
  window->StartWebView();
  return std::shared_ptr<Window>(window);
}

// Through the shell, so that a program that asks for more rights (an installer) can have the user
// grant them.
Result<> WinApp::StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  const std::wstring program = Wide(path);
  const std::wstring line = CommandLine(program, arguments);
  // The parameters are the command line after the program's own quoted name.
  const std::wstring parameters =
      line.size() > program.size() + 3 ? line.substr(program.size() + 3) : L"";
  SHELLEXECUTEINFOW start{.cbSize = sizeof(SHELLEXECUTEINFOW),
                          .fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI,
                          .lpVerb = L"open",
                          .lpFile = program.c_str(),
                          .lpParameters = parameters.c_str(),
                          .nShow = SW_SHOWNORMAL};
  const Apartment apartment;
  if (!ShellExecuteExW(&start)) return LastError("the program could not be started");
  if (start.hProcess) CloseHandle(start.hProcess);
  return {};
}

Result<std::string> WinApp::LocalFolder() const {
  return KnownFolder(FOLDERID_LocalAppData, options_.identifier);
}

Result<std::string> WinApp::RoamingFolder() const {
  return KnownFolder(FOLDERID_RoamingAppData, options_.identifier);
}

std::string WinApp::ProgramDataFolder() const {
  const wchar_t* folder = _wgetenv(L"ProgramData");
  return folder && *folder ? Narrow(folder) : "C:\\ProgramData";
}

void WinApp::WithEnvironment(
    std::function<void(Result<webview2::ComPtr<webview2::ICoreWebView2Environment>>)> ready) {
  switch (environment_state_) {
    case EnvironmentState::kReady:
      return ready(environment_);
    case EnvironmentState::kFailed:
      return ready(environment_error_);
    case EnvironmentState::kMaking:
      environment_waiting_.push_back(std::move(ready));
      return;
    case EnvironmentState::kNone:
      break;
  }
  environment_waiting_.push_back(std::move(ready));
  environment_state_ = EnvironmentState::kMaking;
  const auto finish = [this, alive = std::weak_ptr<int>(alive_)](
                          Result<webview2::ComPtr<webview2::ICoreWebView2Environment>> made) {
    if (!alive.lock()) return;
    if (made) {
      environment_ = *made;
      environment_state_ = EnvironmentState::kReady;
    } else {
      environment_error_ = made.error();
      environment_state_ = EnvironmentState::kFailed;
      Log(made.error().text());
    }
    for (auto& waiting : std::exchange(environment_waiting_, {})) waiting(made);
  };

  // Only the loader beside the program is taken, never one found elsewhere on the search path.
  const std::wstring path = ProgramFolder() + L"\\WebView2Loader.dll";
  loader_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const auto create =
      loader_ ? reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
                    GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")))
              : nullptr;
  if (!create) {
    return finish(Error(
        "the window shows no pages: WebView2Loader.dll is missing beside the program; the tray "
        "keeps working"));
  }
  const Result<std::string> local = LocalFolder();
  const std::wstring data = local ? Wide(*local + "\\WebView2") : L"";
  auto handler =
      webview2::MakeHandler<webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [finish](HRESULT result, webview2::ICoreWebView2Environment* environment) {
            if (FAILED(result) || !environment) {
              finish(ErrorOf("the window shows no pages: the WebView2 runtime cannot start",
                             static_cast<DWORD>(result)));
            } else {
              finish(webview2::ComPtr<webview2::ICoreWebView2Environment>::Share(environment));
            }
            return S_OK;
          });
  const HRESULT started =
      create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, handler.get());
  if (FAILED(started)) {
    const bool missing = started == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    finish(missing ? Error("the window shows no pages: the WebView2 runtime is not installed; "
                           "the tray keeps working")
                   : ErrorOf("the window shows no pages: the WebView2 runtime cannot start",
                             static_cast<DWORD>(started)));
  }
}

}  // namespace brindlex::host
