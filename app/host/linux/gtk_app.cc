/*
 * Runs a desktop program on Linux over GTK and WebKitGTK, with one GLib main loop on the UI
 * thread. Start claims the instance socket and builds the app around a web context with two URI
 * schemes: through one a page loads its files, through the other it calls the program. ServeCall
 * finds the calling window by its web view in the map of windows and hands it the command. Replies
 * and Exit go through Post, so they take effect on the loop whichever thread they come from. A
 * window stays in the map, by its label, until Forget or the destructor takes it out.
 */
#include "app/host/linux/gtk_app.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/host/linux/web_window.h"
#include "base/json_value.h"

namespace brindlex::host {
namespace {

// Takes over `error` and frees it, so the caller must not touch its pointer afterwards; null gives
// "unknown error". In this namespace the name hides GLib's type, which is why the callers write
// ::GError.
Error GError(std::string_view what, ::GError* error) {
  Error result(fmt::format("{}: {}", what, error ? error->message : "unknown error"));
  g_clear_error(&error);
  return result;
}

// Only joins the names; it does not create the folder.
std::string Folder(const char* base, const std::string& identifier) {
  return (std::filesystem::path(base) / identifier).string();
}

}  // namespace

bool IsPagesAddress(const char* uri) {
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed) return false;
  const char* host = g_uri_get_host(parsed);
  const bool ours = g_uri_get_scheme(parsed) == GtkApp::kScheme && host && host == GtkApp::kHost &&
                    g_uri_get_port(parsed) == -1 && !g_uri_get_userinfo(parsed);
  // The scheme and host strings belong to `parsed`, so the comparison has to be finished by now.
  g_uri_unref(parsed);
  return ours;
}

// Empty when the link cannot be read, since the error is dropped.
std::string ProgramPath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The display is checked before the socket is claimed, so a start that cannot show windows does
// not bring the running instance forward. The new app owns the socket from here on.
Result<std::unique_ptr<App>> App::Start(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("there is no display to show windows on");
  ASSIGN_OR_RETURN(const int socket, ClaimInstance(options.identifier));
  if (socket < 0) return kErrHandedOver;
  return std::unique_ptr<App>(new GtkApp(std::move(options), socket));
}

// `launch_` reads options_ because the parameter has been moved from by then; this relies on
// options_ being declared ahead of it in the class.
GtkApp::GtkApp(AppOptions options, int instance_socket)
    : options_(std::move(options)),
      instance_socket_(instance_socket),
      loop_(g_main_loop_new(nullptr, false)),
      context_(webkit_web_context_new()),
      launch_(NewAutostart(options_.identifier, options_.title, options_.login_arguments)) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkApp::ServePage, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  const std::string calls(kCallScheme);
  webkit_web_context_register_uri_scheme(context_, calls.c_str(), &GtkApp::ServeCall, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, calls.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, calls.c_str());
  // A second start connects and hangs up; that is all it says.
  instance_watch_ = g_unix_fd_add(
      instance_socket_, G_IO_IN,
      [](int fd, GIOCondition, gpointer self) -> gboolean {
        // Taking the connection off the queue matters even though nothing is read: while it waits
        // there the socket stays readable and the watch would fire again and again.
        const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) close(peer);
        const auto& on_second = static_cast<GtkApp*>(self)->options_.on_second_instance;
        if (on_second) on_second();
        return G_SOURCE_CONTINUE;
      },
      this);
}

GtkApp::~GtkApp() {
  // Loops over a copy, because a window that is destroyed may be erased from windows_ through
  // Forget, which would break an iteration of the map itself. The copy also keeps each window
  // alive until its Destroy returns.
  for (auto& [label, window] : std::map(windows_)) window->Destroy().IgnoreError();
  windows_.clear();
  // The watch goes before the socket it polls is closed.
  if (instance_watch_) g_source_remove(instance_watch_);
  close(instance_socket_);
  g_object_unref(context_);
  g_main_loop_unref(loop_);
}

// Answers a page's request for a file. An address outside the pages' origin, a program without
// `pages` and a path that `pages` does not know all end as "not found".
void GtkApp::ServePage(WebKitURISchemeRequest* request, gpointer self) {
  const AppOptions& options = static_cast<GtkApp*>(self)->options_;
  const std::optional<PageFile> file =
      IsPagesAddress(webkit_uri_scheme_request_get_uri(request)) && options.pages
          ? options.pages(webkit_uri_scheme_request_get_path(request))
          : std::nullopt;
  if (!file) {
    ::GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The files live as long as the program, so the stream only borrows them.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->body.data(), static_cast<gssize>(file->body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
  const std::string type(file->type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The response takes over these headers, so they are not freed here, unlike the response and the
  // stream below.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              options.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::ServeCall(WebKitURISchemeRequest* request, gpointer self) {
  auto& app = *static_cast<GtkApp*>(self);
  // Finished once, on the UI thread, by whoever holds the reply last.
  g_object_ref(request);
  const Reply reply = [&app, request](bool resolved, std::string value) {
    // Sending the answer is posted because WebKit's objects belong to the UI thread, while a reply
    // may be given on any.
    app.Post([request, resolved, value = std::move(value)] {
      // The stream outlives this task and its `value`, so it gets its own copy, which g_free
      // releases.
      GInputStream* stream = g_memory_input_stream_new_from_data(
          g_strndup(value.data(), value.size()), static_cast<gssize>(value.size()), g_free);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(value.size()));
      // The status carries the outcome: 200 for a resolved call, 400 for a rejected one, with JSON
      // as the body of both.
      webkit_uri_scheme_response_set_status(response, resolved ? 200 : 400, nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", "application/json");
      // The pages' origin differs from that of the call scheme, so without this header the page
      // could not read the answer.
      const std::string origin = fmt::format("{}://{}", kScheme, kHost);
      soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
      webkit_uri_scheme_response_set_content_type(response, "application/json");
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      // Drops the reference taken at the start of ServeCall, so a reply must be called no more
      // than once.
      g_object_unref(request);
    });
  };
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The window is known from the web view that made the request, not from anything the page says.
  // Holding it here keeps it alive through OnCall, even if it is forgotten meanwhile.
  std::shared_ptr<WebWindow> window;
  for (const auto& [label, candidate] : app.windows_) {
    if (candidate->web_view() == view) window = candidate;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 &&
                    g_strcmp0(method, "POST") == 0 && window;
  // Skips the leading slash: "/open_page" gives "open_page". A malformed escape gives null, which
  // is refused like a wrong host or method.
  gchar* command = ours ? g_uri_unescape_string(g_uri_get_path(uri) + 1, nullptr) : nullptr;
  if (uri) g_uri_unref(uri);
  if (!command) return reply(false, json::Write(json::Value("not a call of the program")));
  std::string body;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    // The size is tested before each read, so the body ends below 1 MiB plus one buffer: at most
    // 1048575 + 16384 bytes.
    char buffer[16384];
    gssize got = 0;
    // The body was sent whole with the request; this reads it from memory.
    while (body.size() < (1 << 20) &&
           (got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      body.append(buffer, static_cast<size_t>(got));
    }
    g_object_unref(stream);
  }
  const std::string name = command;
  g_free(command);
  // A call without a body counts as one with no arguments.
  window->OnCall(name, body.empty() ? "{}" : body, reply);
}

// Adding an idle source is allowed from any thread, and the loop's thread runs it. The default
// priority puts tasks level with ordinary events instead of behind them. The destroy notify frees
// a task even when it never ran.
void GtkApp::Post(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));  // released by the destroy notify
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer task) -> gboolean {
        (*static_cast<std::function<void()>*>(task))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer task) { delete static_cast<std::function<void()>*>(task); });
}

void GtkApp::Exit(int code) {
  // Posted, so that exit_code_ is written on the UI thread alone, and so that an Exit called
  // before Run still counts: quitting a loop that has not started would have no effect.
  Post([this, code] {
    exit_code_ = code;
    g_main_loop_quit(loop_);
  });
}

int GtkApp::Run() {
  g_main_loop_run(loop_);
  return exit_code_;
}

Result<> GtkApp::OpenUrl(const std::string& url) {
  ::GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    return GError("the browser could not be opened", error);
  }
  return {};
}

Result<> GtkApp::RevealFile(const std::string& path) {
  ::GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return GError("the file has no address", error);
  // The file manager's interface selects the file; without one the folder is opened.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = nullptr;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // Waits up to 5000 ms for the answer. A missing bus, an error and a timeout all leave `reply`
    // null.
    reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_free(uri);
  if (reply) {
    g_variant_unref(reply);
    return {};
  }
  return OpenUrl(std::filesystem::path(path).parent_path().string());
}

Result<std::optional<Monitor>> GtkApp::PrimaryMonitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return Error("there is no display");
  // The monitor at the origin of the desktop, or the one nearest to it, is taken as the primary.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!monitor) return std::optional<Monitor>();
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK measures in logical pixels.
  return std::optional<Monitor>(
      Monitor{.height = static_cast<double>(area.height) * scale, .scale = double(scale)});
}

std::shared_ptr<Window> GtkApp::FindWindow(const std::string& label) {
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> GtkApp::CreateWindow(const WindowOptions& options) {
  // A second window under the same label would replace the first in the map, and FindWindow could
  // no longer reach it.
  if (windows_.contains(options.label)) return Error("a window with that label exists");
  ASSIGN_OR_RETURN(const std::string folder, RoamingFolder());
  auto window = std::make_shared<WebWindow>(*this, options, folder);
  windows_[options.label] = window;
  return std::shared_ptr<Window>(window);
}

Result<> GtkApp::StartProgram(const std::string& path, const std::vector<std::string>& arguments) {
  // GLib wants mutable strings but does not change them. The path doubles as argv[0], and the list
  // ends with a null.
  std::vector<gchar*> argv{const_cast<gchar*>(path.c_str())};
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<gchar*>(argument.c_str()));
  argv.push_back(nullptr);
  ::GError* error = nullptr;
  // The path is used as given, without a search of PATH. As no flag asks to keep the child, GLib
  // reaps it and it leaves no zombie.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                     &error)) {
    return GError("the program could not be started", error);
  }
  return {};
}

Result<std::string> GtkApp::LocalFolder() const {
  return Folder(g_get_user_data_dir(), options_.identifier);
}

Result<std::string> GtkApp::RoamingFolder() const {
  return Folder(g_get_user_config_dir(), options_.identifier);
}

std::string GtkApp::ProgramDataFolder() const {
  // An empty variable counts as unset.
  const char* folder = std::getenv("ProgramData");
  return folder && *folder ? folder : "/var/lib";
}

}  // namespace brindlex::host
