// The desktop program: the tray, the main window and its pages, over the host of this system.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/src/client.h"
#include "app/bridge/src/endpoint.h"
#include "app/host/host.h"
#include "app/host/pages.h"
#include "app/src/commands.h"
#include "app/src/journal.h"
#include "app/src/shell.h"
#include "app/src/texts.h"
#include "app/src/tray.h"
#include "app/src/updates.h"
#include "app/src/window.h"
#include "base/context.h"
#include "base/http/client.h"
#include "build_settings.h"
#include "os/files.h"

namespace brindlex::app {
namespace {

constexpr const char* kGranted[] = {
    "check_update",    "get_launch_at_login",         "install_update",   "open_page",
    "service_request", "set_launch_at_login",         "show_diagnostics", "subscribe",
    "window_ready",    "plugin:window|start_dragging"};

// A value that matches no case gives nullopt, and the window handler in Run then answers without
// asking the main window.
std::optional<WindowEvent> EventOf(host::WindowEventKind kind) {
  switch (kind) {
    case host::WindowEventKind::kResized:
      return WindowEvent::kResized;
    case host::WindowEventKind::kCloseRequested:
      return WindowEvent::kCloseRequested;
    case host::WindowEventKind::kDestroyed:
      return WindowEvent::kDestroyed;
    case host::WindowEventKind::kThemeDark:
      return WindowEvent::kThemeDark;
    case host::WindowEventKind::kThemeLight:
      return WindowEvent::kThemeLight;
  }
  return std::nullopt;
}

// Everything the program is made of, in the order it is made; it is torn down in reverse.
class Program {
 public:
  Program(std::vector<std::string> arguments, host::EmbeddedPages pages)
      : arguments_(std::move(arguments)), pages_(std::move(pages)) {}

  // The exit code is 0 when a program that already runs took over, 1 when the host or Setup fails,
  // and otherwise whatever the host's loop returns.
  int Run() {
    // The host gets these handlers before app_, log_ and commands_ are set, so the ones that use
    // those members test them first.
    host::AppOptions options{
        .identifier = std::string(build_settings::kBundleId),
        .title = "Brindlex",
        .granted = {std::begin(kGranted), std::end(kGranted)},
        .content_security_policy = std::string(host::kPagesPolicy),
        .pages = [this](std::string_view path) { return pages_.Find(path); },
        .on_call =
            [this](host::Call call, const host::Reply& reply) {
              // Setup makes commands_ last, so a call that comes while the parts are still being
              // put together gets false and never reaches a half-built program.
              return !stopping_ && commands_ && Invoke(std::move(call), reply);
            },
        .on_window_event =
            [this](host::Window& window, host::WindowEventKind kind) {
              const std::optional<WindowEvent> event = EventOf(kind);
              // While the program stops, or for a kind with no counterpart, the answer is true
              // without a look at window_. That matters in teardown: window_ is destroyed before
              // app_, whose windows can still report events.
              return stopping_ || !event || window_->OnEvent(window, *event);
            },
        .allow_navigation =
            [this](std::string_view address) {
              return !stopping_ && app_ &&
                     AllowNavigation(address, app_->pages_scheme(), app_->pages_host());
            },
        .on_second_instance =
            [this] {
              if (!stopping_) ShowWindow();
            },
        .log =
            [this](std::string_view message) {
              if (log_) log_(Level::kWarn, "Brindlex::window", message);
            },
    };
    Result<std::unique_ptr<host::App>> app = host::App::Start(std::move(options));
    // A handover also arrives as an error, so it has to be picked out before the general test
    // below, which would print a message and return 1.
    if (app.Is(host::kErrHandedOver)) return 0;
    if (!app) {
      std::fprintf(stderr, "the app could not start: %s\n", app.error().text().c_str());
      return 1;
    }
    app_ = std::move(*app);
    // The tray icon is the one step in Setup that can return early, and it comes before the first
    // task is started, so this path has no threads to cancel or wait for.
    if (const Result<> setup = Setup(); !setup) {
      std::fprintf(stderr, "the app could not start: %s\n", setup.error().text().c_str());
      return 1;
    }
    const int code = app_->Run();
    // Both tasks run under alive_, so the cancel has to come before the wait, which would
    // otherwise be for loops that nobody has told to end. Waiting here also lets them finish while
    // the parts they use still stand.
    alive_.Cancel();
    tasks_.Wait();
    // The host's windows go last, and what they report then has no one to hear it.
    stopping_ = true;
    return code;
  }

 private:
  // Parts take references to those made above them, so the order of the steps matters: moving one
  // up could dereference a pointer that is still null.
  Result<> Setup() {
    os::Files& files = os::Files::System();
    const Result<std::string> local = app_->LocalFolder();
    // Without the user's folder there is no journal, rather than one wherever the program started.
    log_ = StartJournal(files, local ? Result<std::string>(os::JoinPath(*local, "logs")) : local,
                        clock_, stderr);

    const host::TrayOptions tray_options{
        .menu = {{.id = "status", .text = "Brindlex", .enabled = false},
                 {},
                 {.id = "open", .text = Translate("tray.open")},
                 {},
                 {.id = "quit", .text = Translate("tray.quit")}},
        .actions = {{.id = std::string(ItemId(TrayAction::kConnect)),
                     .text = ActionText(TrayAction::kConnect)},
                    {.id = std::string(ItemId(TrayAction::kDisconnect)),
                     .text = ActionText(TrayAction::kDisconnect)},
                    {.id = std::string(ItemId(TrayAction::kUnblock)),
                     .text = ActionText(TrayAction::kUnblock)}},
        .on_menu = [this](const std::string& id) { tray_->OnMenu(id); },
        .on_icon = [this](bool left, bool released) { tray_->OnIconClick(left, released); },
    };
    ASSIGN_OR_RETURN(tray_icon_, app_->CreateTray(tray_options));

    client_ = std::make_unique<bridge::PipeClient>(clock_, log_);
    Shell::Options shell_options{
        .payment = {.checkout = std::string(build_settings::kCheckoutHost),
                    .portal = std::string(build_settings::kBillingPortalHost)}};
    // Without a roaming folder last_server_file stays unset and the choice of server is kept in
    // memory only. A file that cannot be read, as on a first start, just means that no server is
    // remembered yet.
    if (const Result<std::string> roaming = app_->RoamingFolder(); roaming) {
      shell_options.last_server_file = os::JoinPath(*roaming, "last-server");
      if (Result<std::string> stored = files.ReadFile(*shell_options.last_server_file); stored) {
        shell_options.last_server = std::move(*stored);
      }
    }
    shell_ = std::make_unique<Shell>(clock_, files, *app_, *client_, log_, std::move(shell_options),
                                     [this] {
                                       // The shell is made before the tray because TrayMenu needs
                                       // a reference to it, so this callback can exist while tray_
                                       // is still null.
                                       if (tray_) tray_->ScheduleRefresh();
                                     });
    tray_ =
        std::make_unique<TrayMenu>(clock_, *tray_icon_, *app_, *shell_, [this] { ShowWindow(); });
    tray_->Apply(InitialTrayStatus());
    window_ = std::make_unique<MainWindow>(clock_, *app_, *shell_, log_);

    endpoint_ = bridge::ServiceEndpoint(clock_);
    connection_ =
        std::make_unique<bridge::ConnectionTask>(clock_, *endpoint_, *client_, *shell_, log_,
                                                 "app/" + std::string(build_settings::kVersion));
    // From here on the shell can hear events from another thread, so the shell, the tray and the
    // first tray status have to be in place already.
    tasks_.Go("app.connection", [this] { connection_->Run(alive_); });

    std::optional<UpdaterConfig> updater;
    if (!build_settings::kUpdateKey.empty()) {
      updater = UpdaterConfig{.endpoint = std::string(build_settings::kUpdateFeed),
                              .public_key = std::string(build_settings::kUpdateKey),
                              .running_version = std::string(build_settings::kVersion)};
    }
    transport_ = http::NewClient(DownloadClientOptions(clock_));
    // Only the user's own folder: in a shared one another user could swap the installer.
    installer_ =
        std::make_unique<FileInstaller>(files, *app_, local ? os::JoinPath(*local, "updates") : "");
    // The callback can come from the update task, so the tray change is handed to the host through
    // Post instead of being made directly on that thread.
    updates_ = std::make_unique<Updates>(
        clock_, *shell_, *transport_, *installer_, log_, std::move(updater),
        [this](bool visible) { app_->Post([this, visible] { tray_->SetVisible(visible); }); });
    if (updates_->enabled()) tasks_.Go("app.updates", [this] { updates_->Loop(alive_); });

    commands_ = std::make_unique<Commands>(Commands::Parts{
        .desktop = *app_,
        .launch = app_->launch_at_login(),
        .files = files,
        .shell = *shell_,
        .window = *window_,
        .updates = *updates_,
        .web_site = std::string(build_settings::kWebSite),
        .pages_origin = app_->pages_scheme() + "://" + app_->pages_host(),
        .program_data = app_->ProgramDataFolder(),
    });

    if (ShowWindowAtStart(arguments_)) ShowWindow();
    return {};
  }

  void ShowWindow() {
    if (window_ && !stopping_) window_->Show();
  }

  bool Invoke(host::Call call, const host::Reply& reply) {
    PageCall page_call{.command = std::move(call.command),
                       .arguments = std::move(call.arguments),
                       .window = std::move(call.window),
                       .origin = std::move(call.origin),
                       .channel = std::move(call.channel)};
    // The reply is captured by copy because on_call lends only a reference, and the copy still
    // holds if the answer comes after Invoke has returned. Success and failure both travel as JSON
    // text, told apart by the flag.
    return commands_->Invoke(
        std::move(page_call), [reply](tl::expected<json::Value, json::Value> answer) {
          reply(answer.has_value(), json::Write(answer ? *answer : answer.error()));
        });
  }

  const std::vector<std::string> arguments_;
  // Set only after the tasks have ended, and declared ahead of app_, so the host's handlers can
  // still read it while app_ is being destroyed.
  bool stopping_ = false;
  const host::EmbeddedPages pages_;
  Clock& clock_ = Clock::System();
  CancelContext alive_;
  bridge::LogSink log_;
  std::unique_ptr<host::App> app_;
  std::unique_ptr<host::Tray> tray_icon_;
  std::unique_ptr<bridge::PipeClient> client_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<TrayMenu> tray_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<bridge::Endpoint> endpoint_;
  std::unique_ptr<bridge::ConnectionTask> connection_;
  std::unique_ptr<http::Transport> transport_;
  std::unique_ptr<Installer> installer_;
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<Commands> commands_;
  // Last, so that its threads end before what they use goes.
  TaskGroup tasks_;
};

}  // namespace
}  // namespace brindlex::app

int main(int argc, char** argv) {
  using namespace brindlex;
  // Opened before the program is made, since Program owns the pages and the host's page handler
  // looks them up there. A failure ends the process with 101, apart from Run's own 1.
  Result<host::EmbeddedPages> pages = host::EmbeddedPages::Open(host::BuiltInPages());
  if (!pages) {
    std::fprintf(stderr, "the configuration failed while it was being made: %s\n",
                 pages.error().text().c_str());
    return 101;
  }
  app::Program program(std::vector<std::string>(argv + 1, argv + argc), std::move(*pages));
  return program.Run();
}
