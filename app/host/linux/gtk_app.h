#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "app/host/host.h"

namespace brindlex::host {

class WebWindow;

// The UI thread's loop and everything the windows share: the web context that serves the pages.
class GtkApp final : public App {
 public:
  static constexpr std::string_view kScheme = "brindlex";
  static constexpr std::string_view kHost = "app";
  // The pages call the program at ipc://localhost/COMMAND, with the arguments as the body.
  static constexpr std::string_view kCallScheme = "ipc";

  GtkApp(AppOptions options, int instance_socket);
  ~GtkApp() override;

  void Post(std::function<void()> task) override;
  void Exit(int code) override;
  Result<> OpenUrl(const std::string& url) override;
  Result<> RevealFile(const std::string& path) override;
  Result<std::optional<Monitor>> PrimaryMonitor() override;
  std::shared_ptr<Window> FindWindow(const std::string& label) override;
  Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& options) override;
  Result<> StartProgram(const std::string& path,
                        const std::vector<std::string>& arguments) override;

  int Run() override;
  Result<std::unique_ptr<Tray>> CreateTray(const TrayOptions& options) override;
  LaunchAtLogin& launch_at_login() override { return *launch_; }
  std::string pages_scheme() const override { return std::string(kScheme); }
  std::string pages_host() const override { return std::string(kHost); }
  Result<std::string> LocalFolder() const override;
  Result<std::string> RoamingFolder() const override;
  std::string ProgramDataFolder() const override;

  const AppOptions& options() const { return options_; }
  WebKitWebContext* web_context() const { return context_; }
  void Forget(const std::string& label) { windows_.erase(label); }

 private:
  static void ServePage(WebKitURISchemeRequest* request, gpointer self);
  static void ServeCall(WebKitURISchemeRequest* request, gpointer self);

  AppOptions options_;
  int instance_socket_;  // listening; owned
  guint instance_watch_ = 0;
  GMainLoop* loop_;
  int exit_code_ = 0;
  WebKitWebContext* context_;
  std::unique_ptr<LaunchAtLogin> launch_;
  std::map<std::string, std::shared_ptr<WebWindow>> windows_;
};

// Whether the address is one of the pages': exactly their scheme and host.
bool IsPagesAddress(const char* uri);

// Registers the program to start at login through an XDG autostart entry.
std::unique_ptr<LaunchAtLogin> NewAutostart(const std::string& identifier, const std::string& title,
                                            const std::vector<std::string>& arguments);

// The single-instance socket: a listening socket, or -1 after handing over to the running one.
Result<int> ClaimInstance(const std::string& identifier);

// The program's own executable.
std::string ProgramPath();

}  // namespace brindlex::host
