#include "app/host/windows/page_view.h"

#include <fmt/format.h>
#include <shlwapi.h>

#include <algorithm>

#include "app/host/windows/win_app.h"
#include "base/json_value.h"

namespace brindlex::host {
namespace {

using namespace webview2;

// Run in every document before its own scripts: window.__ipc, over the web view's messages.
constexpr std::string_view kBridgeScript = R"js((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  let next = 1;
  const calls = new Map();
  const channels = new Map();
  webview.addEventListener("message", (event) => {
    const message = event.data;
    if (!message) return;
    if (typeof message.call === "number") {
      const call = calls.get(message.call);
      if (!call) return;
      calls.delete(message.call);
      if (message.resolved) call.resolve(message.value);
      else call.reject(message.value);
    } else if (typeof message.channel === "number") {
      const handler = channels.get(message.channel);
      if (handler) handler(message.message);
    }
  });
  const ipc = {
    invoke(command, args = {}) {
      return new Promise((resolve, reject) => {
        const call = next++;
        calls.set(call, { resolve, reject });
        webview.postMessage({ call, command, args });
      });
    },
    channel(onMessage) {
      const id = next++;
      channels.set(id, onMessage);
      return { __brindlexChannel: id };
    },
  };
  Object.defineProperty(window, "__ipc", { value: Object.freeze(ipc) });
})();)js";

// A page channel posts into the page that subscribed it, and into no later one.
class ViewChannel final : public PageChannel {
 public:
  ViewChannel(WinApp& app, std::weak_ptr<PageView> view, uint64_t page, uint64_t id)
      : app_(app), view_(std::move(view)), page_(page), id_(id) {}
  void Send(std::string message) override {
    app_.Post([view = view_, page = page_,
               json = fmt::format(R"({{"channel":{},"message":{}}})", id_, message)] {
      if (const auto alive = view.lock()) alive->Send(page, json);
    });
  }

 private:
  WinApp& app_;
  const std::weak_ptr<PageView> view_;
  const uint64_t page_;
  const uint64_t id_;
};

std::string OriginOf(std::wstring_view address) {
  return IsPagesAddress(address) ? fmt::format("{}://{}", WinApp::kScheme, WinApp::kHost) : "";
}

// Refuses every address that the program does not allow.
HRESULT Confine(const AppOptions& options, ICoreWebView2NavigationStartingEventArgs* arguments) {
  CoString uri;
  if (FAILED(arguments->Uri(uri.Out())) || !options.allow_navigation ||
      !options.allow_navigation(Narrow(uri.view()))) {
    arguments->SetCancel(TRUE);
  }
  return S_OK;
}

}  // namespace

PageView::PageView(WinApp& app, HWND parent, std::string label, std::string entry,
                   uint32_t background)
    : app_(app),
      parent_(parent),
      label_(std::move(label)),
      entry_(std::move(entry)),
      background_(background) {}

PageView::~PageView() {
  if (view_) {
    view_->remove_NavigationStarting(tokens_.navigation);
    view_->remove_FrameNavigationStarting(tokens_.frame_navigation);
    view_->remove_NewWindowRequested(tokens_.new_window);
    view_->remove_PermissionRequested(tokens_.permission);
    view_->remove_WebResourceRequested(tokens_.resource);
    view_->remove_WebMessageReceived(tokens_.message);
  }
  if (controller_) controller_->Close();
}

void PageView::Start() {
  app_.WithEnvironment([weak = weak_from_this()](Result<ComPtr<ICoreWebView2Environment>> made) {
    const auto self = weak.lock();
    if (!self || !made) return;
    ComPtr<ICoreWebView2Environment> environment = *made;
    auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [weak, environment](HRESULT result, ICoreWebView2Controller* controller) {
          const auto self = weak.lock();
          if (!self) return S_OK;
          if (FAILED(result) || !controller) {
            self->app_.Log(ErrorOf("the window shows no pages: its web view cannot be made",
                                   static_cast<DWORD>(result))
                               .text());
            return S_OK;
          }
          self->Attach(environment, ComPtr<ICoreWebView2Controller>::Share(controller));
          return S_OK;
        });
    const HRESULT asked = environment->CreateCoreWebView2Controller(self->parent_, handler.get());
    if (FAILED(asked)) {
      self->app_.Log(ErrorOf("the window shows no pages: its web view cannot be made",
                             static_cast<DWORD>(asked))
                         .text());
    }
  });
}

void PageView::Attach(ComPtr<ICoreWebView2Environment> environment,
                      ComPtr<ICoreWebView2Controller> controller) {
  ComPtr<ICoreWebView2> view;
  if (FAILED(controller->CoreWebView2(view.Out())) || !view) {
    app_.Log("the window shows no pages: its web view has no page");
    controller->Close();
    return;
  }
  environment_ = std::move(environment);
  controller_ = std::move(controller);
  view_ = std::move(view);

  if (const auto colored = controller_.As<ICoreWebView2Controller2>()) {
    colored->SetDefaultBackgroundColor(COREWEBVIEW2_COLOR{.A = BYTE(background_),
                                                          .R = BYTE(background_ >> 24),
                                                          .G = BYTE(background_ >> 16),
                                                          .B = BYTE(background_ >> 8)});
  }
  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view_->Settings(settings.Out())) && settings) {
    settings->SetIsScriptEnabled(TRUE);
    settings->SetIsWebMessageEnabled(TRUE);
    settings->SetAreDevToolsEnabled(FALSE);
    settings->SetAreDefaultContextMenusEnabled(FALSE);
    settings->SetAreHostObjectsAllowed(FALSE);
    settings->SetIsStatusBarEnabled(FALSE);
    settings->SetIsZoomControlEnabled(FALSE);
    settings->SetIsBuiltInErrorPageEnabled(FALSE);
    if (const auto keeping = settings.As<ICoreWebView2Settings4>()) {
      keeping->SetIsPasswordAutosaveEnabled(FALSE);
      keeping->SetIsGeneralAutofillEnabled(FALSE);
    }
  }

  const std::weak_ptr<PageView> weak = weak_from_this();
  view_->add_NavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* arguments) {
            const auto self = weak.lock();
            if (!self) return arguments->SetCancel(TRUE);
            Confine(self->app_.options(), arguments);
            BOOL cancelled = FALSE;
            arguments->Cancel(&cancelled);
            if (!cancelled) ++self->page_;
            return S_OK;
          })
          .get(),
      &tokens_.navigation);
  view_->add_FrameNavigationStarting(
      MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* arguments) {
            const auto self = weak.lock();
            if (!self) return arguments->SetCancel(TRUE);
            return Confine(self->app_.options(), arguments);
          })
          .get(),
      &tokens_.frame_navigation);
  view_->add_NewWindowRequested(
      MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* arguments) {
            // Handled without a new view: no window opens.
            arguments->SetHandled(TRUE);
            return S_OK;
          })
          .get(),
      &tokens_.new_window);
  view_->add_PermissionRequested(
      MakeHandler<ICoreWebView2PermissionRequestedEventHandler>(
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* arguments) {
            arguments->SetState(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .get(),
      &tokens_.permission);
  const std::wstring filter = Wide(fmt::format("{}://{}/*", WinApp::kScheme, WinApp::kHost));
  view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view_->add_WebResourceRequested(
      MakeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* arguments) {
            if (const auto self = weak.lock()) self->Serve(arguments);
            return S_OK;
          })
          .get(),
      &tokens_.resource);
  view_->add_WebMessageReceived(
      MakeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* arguments) {
            const auto self = weak.lock();
            CoString source, json;
            if (!self || FAILED(arguments->Source(source.Out())) ||
                FAILED(arguments->WebMessageAsJson(json.Out()))) {
              return S_OK;
            }
            self->OnMessage(source.view(), json.view());
            return S_OK;
          })
          .get(),
      &tokens_.message);
  const std::wstring bridge = Wide(kBridgeScript);
  view_->AddScriptToExecuteOnDocumentCreated(bridge.c_str(), nullptr);

  Resize();
  controller_->SetIsVisible(visible_ ? TRUE : FALSE);
  // The entry is a page's path, with or without its leading slash.
  const std::wstring entry = Wide(fmt::format("{}://{}{}{}", WinApp::kScheme, WinApp::kHost,
                                              entry_.starts_with('/') ? "" : "/", entry_));
  view_->Navigate(entry.c_str());
}

void PageView::Resize() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(parent_, &bounds);
  controller_->SetBounds(bounds);
}

void PageView::SetVisible(bool visible) {
  visible_ = visible;
  if (controller_) controller_->SetIsVisible(visible ? TRUE : FALSE);
}

void PageView::Focus() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void PageView::Serve(ICoreWebView2WebResourceRequestedEventArgs* arguments) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  CoString uri, method;
  if (FAILED(arguments->Request(request.Out())) || !request || FAILED(request->Uri(uri.Out())) ||
      FAILED(request->Method(method.Out()))) {
    return;
  }
  const AppOptions& options = app_.options();
  const std::optional<PageFile> file = (method.view() == L"GET" || method.view() == L"HEAD") &&
                                               IsPagesAddress(uri.view()) && options.pages
                                           ? options.pages(PagesPath(uri.view()))
                                           : std::nullopt;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (!file) {
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain",
                                            response.Out());
  } else {
    // The stream holds a copy, as the web view may read it after this returns.
    ComPtr<IStream> body = ComPtr<IStream>::Adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(file->body.data()), static_cast<UINT>(file->body.size())));
    const std::wstring headers =
        Wide(fmt::format("Content-Type: {}\r\nContent-Security-Policy: {}\r\n"
                         "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache",
                         file->type, options.content_security_policy));
    environment_->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(),
                                            response.Out());
  }
  if (response) arguments->SetResponse(response.get());
}

void PageView::OnMessage(std::wstring_view source, std::wstring_view json) {
  const Result<json::Value> message = json::Parse(Narrow(json));
  if (!message) return;
  const std::optional<int64_t> call = (*message)["call"].integer<int64_t>();
  const std::string* command = (*message)["command"].string();
  if (!call || !command) return;
  const uint64_t page = page_;
  const auto refuse = [&](const std::string& why) {
    Reply(page, *call, false, json::Write(json::Value(why)));
  };
  const auto& granted = app_.options().granted;
  if (std::find(granted.begin(), granted.end(), *command) == granted.end()) {
    return refuse(fmt::format("command {} not allowed", *command));
  }
  CoString current;
  if (!IsPagesAddress(source) || FAILED(view_->Source(current.Out())) ||
      !IsPagesAddress(current.view())) {
    return refuse("the page may not call the program");
  }
  const json::Value& arguments = (*message)["args"];
  if (*command == "plugin:window|start_dragging") {
    // The title bar's drag, as if the user had pressed on it.
    ReleaseCapture();
    PostMessageW(parent_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return Reply(page, *call, true, "null");
  }
  Call program_call{.command = *command,
                    .arguments = arguments.object() ? arguments : json::Value(json::Object{}),
                    .window = label_,
                    .origin = OriginOf(source)};
  if (const auto channel = arguments["channel"]["__brindlexChannel"].integer<uint64_t>()) {
    program_call.channel = std::make_shared<ViewChannel>(app_, weak_from_this(), page, *channel);
  }
  const host::Reply reply = [&app = app_, weak = weak_from_this(), page, id = *call](
                                bool resolved, std::string value) {
    app.Post([weak, page, id, resolved, value = std::move(value)] {
      if (const auto self = weak.lock()) self->Reply(page, id, resolved, value);
    });
  };
  const auto& handler = app_.options().on_call;
  if (!handler || !handler(std::move(program_call), reply)) {
    refuse(fmt::format("command {} not found", *command));
  }
}

void PageView::Reply(uint64_t page, int64_t call, bool resolved, const std::string& value) {
  Send(page, fmt::format(R"({{"call":{},"resolved":{},"value":{}}})", call, resolved, value));
}

void PageView::Send(uint64_t page, const std::string& json) {
  if (!view_ || page != page_) return;
  const std::wstring wide = Wide(json);
  view_->PostWebMessageAsJson(wide.c_str());
}

}  // namespace brindlex::host
