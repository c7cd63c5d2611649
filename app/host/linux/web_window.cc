/*
 * Shows one page in a GTK window with a WebKit view and links it to the program. The constructor
 * restores the kept size and place, injects the bridge script, connects the signal handlers and
 * loads the entry page. OnCall checks a command from the page and passes it to the program's
 * on_call handler, while messages for a channel travel back as scripts that Evaluate runs. Two
 * fields guard late work: destroyed_ marks a window whose widget is gone, and page_ counts
 * committed loads, so that a message for an earlier page is dropped.
 */
#include "app/host/linux/web_window.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/host/artwork.h"
#include "app/host/window_state.h"
#include "base/json_value.h"

namespace brindlex::host {
namespace {

// Injected before the page's own scripts: window.__ipc, and the two entries the host calls back.
constexpr std::string_view kBridgeScript = R"js((() => {
  const settle = async (response) => {
    const value = await response.json();
    if (response.ok) return value;
    throw value;
  };
  let next = 1;
  const channels = new Map();
  const ipc = {
    invoke(command, args = {}) {
      return fetch("ipc://localhost/" + encodeURIComponent(command), {
        method: "POST",
        body: JSON.stringify(args),
      }).then(settle);
    },
    channel(onMessage) {
      const id = next++;
      channels.set(id, onMessage);
      return { __brindlexChannel: id };
    },
  };
  Object.defineProperty(window, "__ipc", { value: Object.freeze(ipc) });
  Object.defineProperty(window, "__brindlexMessage", {
    value(id, message) {
      const handler = channels.get(id);
      if (handler) handler(message);
    },
  });
})();)js";

// A channel can outlive both its window and its page. It therefore holds the window weakly, along
// with the page number from the time of the call, and Evaluate compares that number with the
// current one. The app is held by plain reference and must outlive the channel.
class ViewChannel final : public PageChannel {
 public:
  ViewChannel(GtkApp& app, std::weak_ptr<WebWindow> window, uint64_t page, uint64_t id)
      : app_(app), window_(std::move(window)), page_(page), id_(id) {}
  void Send(std::string message) override {
    // The message goes into the script without quotes, so it must already be a valid JavaScript
    // expression such as JSON. With id 3 and the message [1,2] the script is
    // window.__brindlexMessage(3, [1,2]);
    app_.Post([window = window_, page = page_,
               script = fmt::format("window.__brindlexMessage({}, {});", id_, message)] {
      if (const auto alive = window.lock()) alive->Evaluate(page, script);
    });
  }

 private:
  GtkApp& app_;
  const std::weak_ptr<WebWindow> window_;
  const uint64_t page_;
  const uint64_t id_;
};

// Keeps scheme, host and port and drops the path and the query. The port is added when the address
// names one, as -1 means it does not. A null or unreadable address gives an empty string.
std::string OriginOf(const char* uri) {
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed) return "";
  const char* host = g_uri_get_host(parsed);
  std::string origin = fmt::format("{}://{}", g_uri_get_scheme(parsed), host ? host : "");
  if (g_uri_get_port(parsed) != -1) origin += fmt::format(":{}", g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

// Either the preference or the theme's name can make the answer dark. The name is lowered first,
// so Adwaita-dark and a name ending in Dark both match.
bool IsDark() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = false;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return std::tolower(c); });
  return prefer_dark || name.find("dark") != std::string::npos;
}

}  // namespace

WebWindow::WebWindow(GtkApp& app, const WindowOptions& options, std::string state_folder)
    : app_(app),
      label_(options.label),
      state_folder_(std::move(state_folder)),
      window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      content_(webkit_user_content_manager_new()) {
  // GTK holds a reference to a toplevel window until it is destroyed. This second one keeps the
  // pointer valid from then until the destructor.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, options.title.c_str());
  constexpr int kIconSize = 64;
  const std::vector<uint8_t> icon = DrawProgramIcon(kIconSize);
  // The bytes are a copy of the icon, and the pixbuf and the window take references of their own,
  // so both local ones can be released below.
  GBytes* pixels = g_bytes_new(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, true, 8, kIconSize,
                                                kIconSize, kIconSize * 4);
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(pixels);
  gtk_window_set_default_size(window_, static_cast<int>(options.width),
                              static_cast<int>(options.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(options.min_width);
  hints.min_height = static_cast<int>(options.min_height);
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The colour is packed with red in the highest byte and alpha in the lowest: 0x336699FF gives
  // 0.2, 0.4, 0.6 and 1.0. Window and view both get it, so they match before the page paints.
  const GdkRGBA background{
      ((options.background >> 24) & 0xFF) / 255.0, ((options.background >> 16) & 0xFF) / 255.0,
      ((options.background >> 8) & 0xFF) / 255.0, (options.background & 0xFF) / 255.0};
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule =
      fmt::format("window {{ background-color: {}; }}", gdk_rgba_to_string(&background));
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  const WindowState kept = ReadWindowState(state_folder_);
  // The kept size counts when both sides are known and neither is below the minimum. With a
  // minimum of 800 by 600, a kept 700 by 900 is passed over as a whole and the size from the
  // options stays. Place and maximized state are restored independently of this.
  if (kept.width && kept.height && *kept.width >= hints.min_width &&
      *kept.height >= hints.min_height) {
    gtk_window_set_default_size(window_, *kept.width, *kept.height);
  }
  if (kept.x && kept.y) gtk_window_move(window_, *kept.x, *kept.y);
  if (kept.maximized) gtk_window_maximize(window_);

  // The script has to be in the content manager before the page loads. It runs at document start,
  // ahead of the page's own scripts, and in the top frame alone, so embedded frames get no
  // window.__ipc.
  WebKitUserScript* script = webkit_user_script_new(
      std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The context and the content manager can be set only while the view is being constructed, so
  // they are passed as properties here.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(),
                                       "user-content-manager", content_, nullptr));
  webkit_web_view_set_background_color(view_, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, false);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, false);
  // Only what the program allows loads; the page opens nothing else, not even a window.
  g_signal_connect(
      view_, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     WebWindow* self) -> gboolean {
        // Returning false leaves responses to WebKit's default handling. The two remaining kinds
        // are both navigation decisions, which the cast below relies on.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const auto& allow = self->app_.options().allow_navigation;
        // A navigation goes through when the program's allow_navigation accepts its address. A
        // request for a new window is refused whatever the address, and without that function
        // every navigation is refused.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !allow ||
            !allow(uri)) {
          webkit_policy_decision_ignore(decision);
        } else {
          webkit_policy_decision_use(decision);
        }
        return true;
      }),
      this);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // Returning true tells WebKit that the menu has been dealt with, so none appears.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return true; }),
                   nullptr);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, WebWindow* self) {
                     // A commit is the moment the new document replaces the old one. Channels made
                     // before it carry the earlier number, and their messages are dropped from
                     // here on.
                     if (event == WEBKIT_LOAD_COMMITTED) ++self->page_;
                   }),
                   this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, WebWindow* self) -> gboolean {
                     // Saved first, while the window still exists to be measured.
                     self->SaveState();
                     const auto& handler = self->app_.options().on_window_event;
                     // True stops GTK from destroying the window. A handler that returns false
                     // thus keeps it open, and without a handler the close goes ahead.
                     return handler && !handler(*self, WindowEventKind::kCloseRequested);
                   }),
                   this);
  // This event comes for a move as well as for a new size, and the state and unmap handlers below
  // report the same kind. So kResized means that size, place or state may have changed. Returning
  // false lets GTK carry on with its own handling.
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, WebWindow* self) -> gboolean {
                     self->Report(WindowEventKind::kResized);
                     return false;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, WebWindow* self) -> gboolean {
                     self->Report(WindowEventKind::kResized);
                     return false;
                   }),
                   this);
  g_signal_connect(window_, "unmap", G_CALLBACK(+[](GtkWidget*, WebWindow* self) {
                     self->Report(WindowEventKind::kResized);
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, WebWindow* self) {
                     // GTK may emit destroy more than once, and the flag lets the program hear of
                     // it once. It is set before the program is told, so a handler that calls Show
                     // or Hide gets an error instead of reaching a destroyed widget.
                     if (self->destroyed_) return;
                     self->destroyed_ = true;
                     // Keeps itself until the program has heard.
                     const std::shared_ptr<WebWindow> keep = self->shared_from_this();
                     self->app_.Forget(self->label_);
                     self->Report(WindowEventKind::kDestroyed);
                   }),
                   this);
  for (const char* name : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
    // The settings object is shared and outlives this window, so the handler ids are kept for the
    // destructor to disconnect.
    setting_handlers_.push_back(g_signal_connect(
        gtk_settings_get_default(), name,
        G_CALLBACK(+[](GtkSettings*, GParamSpec*, WebWindow* self) {
          self->Report(IsDark() ? WindowEventKind::kThemeDark : WindowEventKind::kThemeLight);
        }),
        this));
  }

  // The entry is a path below the pages' root, written with its leading slash or without.
  const std::string_view path = options.entry;
  const std::string entry = fmt::format("{}://{}/{}", GtkApp::kScheme, GtkApp::kHost,
                                        path.substr(path.starts_with('/') ? 1 : 0));
  webkit_web_view_load_uri(view_, entry.c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

WebWindow::~WebWindow() {
  for (const gulong handler : setting_handlers_) {
    g_signal_handler_disconnect(gtk_settings_get_default(), handler);
  }
  // Disconnected before the widget is destroyed, so the window's destroy handler does not run
  // during destruction, when shared_from_this would no longer work.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  if (!destroyed_) {
    destroyed_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(window_);
  g_object_unref(content_);
}

// The handler's answer is dropped here. It matters for kCloseRequested, which the delete-event
// handler asks for directly.
void WebWindow::Report(WindowEventKind event) {
  const auto& handler = app_.options().on_window_event;
  if (handler) handler(*this, event);
}

// Answers one command from the page. Refusals are written as JSON too, because the bridge script
// parses the response in either case and throws the value when the call failed.
void WebWindow::OnCall(const std::string& command, const std::string& body, Reply reply) {
  // Parsed first but judged last: a command that is not granted gets that answer even when its
  // body is malformed.
  const Result<json::Value> arguments = json::Parse(body);
  const auto& granted = app_.options().granted;
  if (std::find(granted.begin(), granted.end(), command) == granted.end()) {
    return reply(false, json::Write(json::Value(fmt::format("command {} not allowed", command))));
  }
  // A granted command is still refused when the view's current address is not one of the program's
  // pages.
  if (!IsPagesAddress(webkit_web_view_get_uri(view_))) {
    return reply(false, json::Write(json::Value("the page may not call the program")));
  }
  if (!arguments) return reply(false, json::Write(json::Value("the arguments are not JSON")));
  // Moving the window is done here and never reaches on_call, though the command must be granted
  // like the others. The drag needs the pointer's place on the screen, so it is read from the
  // device; 1 is the primary mouse button.
  if (command == "plugin:window|start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return reply(true, "null");
  }

  // Arguments that are valid JSON but no object, such as 3 or [1], are replaced by an empty
  // object, so the handler is always given an object.
  Call call{.command = command,
            .arguments = arguments->object() ? *arguments : json::Value(json::Object{}),
            .window = label_,
            .origin = OriginOf(webkit_web_view_get_uri(view_))};
  // The bridge script marks a channel by its number: {"channel":{"__brindlexChannel":4}} gives a
  // channel with id 4. Without the mark, call.channel stays unset.
  if (const auto channel = (*arguments)["channel"]["__brindlexChannel"].integer<uint64_t>()) {
    call.channel = std::make_shared<ViewChannel>(app_, weak_from_this(), page_, *channel);
  }
  const auto& handler = app_.options().on_call;
  // A handler that returns true takes over the reply. One that returns false leaves it to the line
  // below, so it must not have replied itself.
  if (!handler || !handler(std::move(call), reply)) {
    reply(false, json::Write(json::Value(fmt::format("command {} not found", command))));
  }
}

void WebWindow::Evaluate(uint64_t page, const std::string& script) {
  // Channel numbers start again at 1 in each page, so an old message could reach the wrong handler
  // of a new one. A message sent for page 2 is dropped once page_ is 3.
  if (destroyed_ || page != page_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::SaveState() {
  if (destroyed_) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window_, &width, &height);
  gtk_window_get_position(window_, &x, &y);
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window that is not yet realized has no native window, and counts as not maximized.
  const bool maximized = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  WriteWindowState(state_folder_,
                   {.width = width, .height = height, .x = x, .y = y, .maximized = maximized});
}

Result<> WebWindow::Show() {
  if (destroyed_) return Error("the window is gone");
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

Result<> WebWindow::Unminimize() {
  if (destroyed_) return Error("the window is gone");
  gtk_window_deiconify(window_);
  return {};
}

Result<> WebWindow::Focus() {
  if (destroyed_) return Error("the window is gone");
  gtk_window_present(window_);
  return {};
}

Result<> WebWindow::Hide() {
  if (destroyed_) return Error("the window is gone");
  SaveState();
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Result<> WebWindow::Destroy() {
  if (destroyed_) return Error("the window is gone");
  // This path does not pass through the delete-event handler, so the state is saved here and the
  // program is not asked.
  SaveState();
  // The destroy handler runs within this call and may release the last hold on the object, so no
  // member is used afterwards.
  gtk_widget_destroy(GTK_WIDGET(window_));
  return {};
}

Result<bool> WebWindow::IsVisible() {
  if (destroyed_) return Error("the window is gone");
  // This is the widget's own flag, which minimizing does not clear: a minimized window still
  // counts as visible.
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != 0;
}

Result<bool> WebWindow::IsMinimized() {
  if (destroyed_) return Error("the window is gone");
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// Reads the desktop's settings and not the window, so it answers even after the window is gone.
Result<Theme> WebWindow::GetTheme() { return IsDark() ? Theme::kDark : Theme::kLight; }

// The window manager draws the title bar in its own colours.
Result<> WebWindow::SetCaptionColor(uint32_t /*color*/) { return {}; }

}  // namespace brindlex::host
