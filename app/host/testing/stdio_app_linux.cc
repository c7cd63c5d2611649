// The desktop program's host when a driver, not a web view, shows the pages: each line of standard
// input and output is one JSON object.
//
// The driver sends:
//   {"call":N,"command":"subscribe","arguments":{...},"origin":"http://127.0.0.1:8080"}
//       a page's call; an argument {"__brindlexChannel":ID} names the page's channel ID
//   {"file":N,"path":"/index.html"}
//       asks for an embedded file
// The host answers and reports:
//   {"reply":N,"resolved":true,"value":...}
//   {"file":N,"type":"text/html","policy":"...","body":"BASE64"}, or {"file":N} when there is none
//   {"message":ID,"data":{...}}
//       a page message on channel ID
//   {"desktop":"open","url":"..."} and likewise "reveal", "start", "window" and "tray"
//       what the program asked of the desktop, which the driver may act on
//   {"window":"close"}, {"window":"hide"}, {"window":"show"}
//       what the user did to the window
// The driver names the pages' origin in BRINDLEX_PAGES_ORIGIN (http://127.0.0.1 by default), and
// the program takes calls only from there. The end of standard input ends the program.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/host/host.h"
#include "base/channel.h"
#include "base/codec.h"
#include "base/json_value.h"

namespace brindlex::host {
namespace {

constexpr size_t kMaxLine = 4 << 20;

// Standard output, one whole line at a time. Safe on any thread.
class Lines {
 public:
  void Write(std::string line) {
    line += '\n';
    const std::lock_guard lock(mutex_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      // A driver that has gone away hears nothing more; the end of its input ends the program.
      if (written <= 0) return;
      rest.remove_prefix(static_cast<size_t>(written));
    }
  }

  void Report(std::string_view what, json::Object members) {
    members.insert(members.begin(), json::Member{"desktop", std::string(what)});
    Write(json::Write(json::Value(std::move(members))));
  }

 private:
  std::mutex mutex_;
};

class LineChannel final : public PageChannel {
 public:
  LineChannel(Lines& lines, int64_t id) : lines_(lines), id_(id) {}
  // The shell hands over JSON text of its own making.
  void Send(std::string message) override {
    lines_.Write(R"({"message":)" + std::to_string(id_) + R"(,"data":)" + message + "}");
  }

 private:
  Lines& lines_;
  const int64_t id_;
};

class LineWindow final : public Window {
 public:
  LineWindow(Lines& lines, std::function<void()> destroyed)
      : lines_(lines), destroyed_(std::move(destroyed)) {}
  Result<> Show() override {
    visible_ = true;
    return Report("show");
  }
  Result<> Unminimize() override { return Report("unminimize"); }
  Result<> Focus() override { return Report("focus"); }
  Result<> Hide() override {
    visible_ = false;
    return Report("hide");
  }
  Result<> Destroy() override {
    visible_ = false;
    Report("destroy").IgnoreError();
    if (destroyed_) std::exchange(destroyed_, nullptr)();
    return {};
  }
  Result<bool> IsVisible() override { return visible_; }
  Result<bool> IsMinimized() override { return false; }
  Result<Theme> GetTheme() override { return Theme::kDark; }
  Result<> SetCaptionColor(uint32_t /*color*/) override { return {}; }

 private:
  Result<> Report(std::string_view what) {
    lines_.Report("window", {{"do", std::string(what)}});
    return {};
  }

  Lines& lines_;
  std::function<void()> destroyed_;
  bool visible_ = false;
};

class LineTray final : public Tray {
 public:
  explicit LineTray(Lines& lines) : lines_(lines) {}
  Result<> SetStatusText(const std::string& text) override {
    lines_.Report("tray", {{"status", text}});
    return {};
  }
  Result<> RemoveItem(const std::string& /*id*/) override { return {}; }
  Result<> InsertItem(size_t /*position*/, const std::string& /*id*/, bool /*enabled*/) override {
    return {};
  }
  Result<> SetQuitText(const std::string& /*text*/) override { return {}; }
  Result<> SetImage(TrayImage /*image*/) override { return {}; }
  Result<> SetTooltip(const std::string& /*text*/) override { return {}; }
  Result<> SetVisible(bool /*visible*/) override { return {}; }

 private:
  Lines& lines_;
};

// Kept for the life of the process, as no system learns of it.
class RememberedLaunch final : public LaunchAtLogin {
 public:
  Result<bool> IsEnabled() override { return enabled_.load(); }
  Result<> Enable() override {
    enabled_ = true;
    return {};
  }
  Result<> Disable() override {
    enabled_ = false;
    return {};
  }

 private:
  std::atomic<bool> enabled_ = false;
};

std::string UserFolder(const char* variable, const char* below_home,
                       const std::string& identifier) {
  const char* set = std::getenv(variable);
  std::filesystem::path base;
  if (set && *set) {
    base = set;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / below_home;
  }
  return (base / identifier).string();
}

// The host and port of the origin that the driver serves the pages from.
std::string PagesHost() {
  constexpr std::string_view kHttp = "http://";
  const char* origin = std::getenv("BRINDLEX_PAGES_ORIGIN");
  const std::string_view named = origin ? origin : "";
  return named.starts_with(kHttp) ? std::string(named.substr(kHttp.size())) : "127.0.0.1";
}

class StdioApp final : public App {
 public:
  explicit StdioApp(AppOptions options) : options_(std::move(options)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    reader_ = std::jthread([this] { Read(); });
  }

  ~StdioApp() override {
    if (stop_[1] >= 0) {
      const char byte = 0;
      while (::write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    reader_.join();
    for (const int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Post(std::function<void()> task) override { tasks_.Send(std::move(task)); }

  void Exit(int code) override {
    Post([this, code] {
      exit_code_ = code;
      tasks_.Close();
    });
  }

  Result<> OpenUrl(const std::string& url) override {
    lines_.Report("open", {{"url", url}});
    return {};
  }

  Result<> RevealFile(const std::string& path) override {
    lines_.Report("reveal", {{"path", path}});
    return {};
  }

  Result<std::optional<Monitor>> PrimaryMonitor() override {
    return std::optional<Monitor>(Monitor{.height = 1080, .scale = 1});
  }

  std::shared_ptr<Window> FindWindow(const std::string& label) override {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
  }

  Result<std::shared_ptr<Window>> CreateWindow(const WindowOptions& options) override {
    if (windows_.contains(options.label)) return Error("a window with that label exists");
    auto window = std::make_shared<LineWindow>(lines_, [this, label = options.label] {
      // Kept alive until the program has heard that it is gone.
      const std::shared_ptr<LineWindow> gone = windows_[label];
      windows_.erase(label);
      if (gone && options_.on_window_event) {
        options_.on_window_event(*gone, WindowEventKind::kDestroyed);
      }
    });
    windows_[options.label] = window;
    lines_.Report("window", {{"do", "create"},
                             {"entry", options.entry},
                             {"width", options.width},
                             {"height", options.height}});
    return std::shared_ptr<Window>(window);
  }

  Result<> StartProgram(const std::string& path,
                        const std::vector<std::string>& arguments) override {
    json::Array words;
    for (const std::string& argument : arguments) words.emplace_back(argument);
    lines_.Report("start", {{"path", path}, {"arguments", std::move(words)}});
    return Error("this host starts no programs");
  }

  int Run() override {
    while (std::optional<std::function<void()>> task = tasks_.Receive()) (*task)();
    return exit_code_;
  }

  Result<std::unique_ptr<Tray>> CreateTray(const TrayOptions& /*options*/) override {
    return std::unique_ptr<Tray>(new LineTray(lines_));
  }

  LaunchAtLogin& launch_at_login() override { return launch_; }

  std::string pages_scheme() const override { return "http"; }
  std::string pages_host() const override { return pages_host_; }

  Result<std::string> LocalFolder() const override {
    return UserFolder("XDG_DATA_HOME", ".local/share", options_.identifier);
  }
  Result<std::string> RoamingFolder() const override {
    return UserFolder("XDG_CONFIG_HOME", ".config", options_.identifier);
  }
  std::string ProgramDataFolder() const override {
    const char* folder = std::getenv("ProgramData");
    return folder && *folder ? folder : "/var/lib";
  }

 private:
  // On the reader's thread: splits standard input into lines until it ends or the app goes.
  void Read() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                       {.fd = stop_[0], .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      buffer.append(chunk, static_cast<size_t>(got));
      size_t end = 0;
      while ((end = buffer.find('\n')) != std::string::npos) {
        Post([this, line = buffer.substr(0, end)] { Handle(line); });
        buffer.erase(0, end + 1);
      }
      if (buffer.size() > kMaxLine) buffer.clear();
    }
    Exit(0);
  }

  // On the UI thread, as the web view's calls arrive there.
  void Handle(const std::string& line) {
    const Result<json::Value> parsed = json::Parse(line, json::Mode::kStrict);
    if (!parsed || !parsed->object()) return;
    if (const std::optional<int64_t> id = (*parsed)["call"].integer(); id) {
      Call(*id, *parsed);
    } else if (const std::optional<int64_t> file = (*parsed)["file"].integer(); file) {
      Serve(*file, (*parsed)["path"]);
    } else if (const std::string* event = (*parsed)["window"].string(); event) {
      OnWindow(*event);
    }
  }

  // The user closed the window, or hid or showed it.
  void OnWindow(const std::string& event) {
    const std::shared_ptr<Window> window = FindWindow("main");
    if (!window || !options_.on_window_event) return;
    if (event == "close") {
      if (options_.on_window_event(*window, WindowEventKind::kCloseRequested)) {
        window->Destroy().IgnoreError();
      }
    } else if (event == "hide" || event == "show") {
      (event == "hide" ? window->Hide() : window->Show()).IgnoreError();
      options_.on_window_event(*window, WindowEventKind::kResized);
    }
  }

  void Call(int64_t id, const json::Value& line) {
    const Reply reply = [this, id](bool resolved, std::string value) {
      lines_.Write(R"({"reply":)" + std::to_string(id) + R"(,"resolved":)" +
                   (resolved ? "true" : "false") + R"(,"value":)" + value + "}");
    };
    const std::string* command = line["command"].string();
    const std::string* origin = line["origin"].string();
    if (!command || !origin || !line["arguments"].object()) {
      return reply(false, json::Write(json::Value("not a call of the program")));
    }
    const auto& granted = options_.granted;
    if (std::find(granted.begin(), granted.end(), *command) == granted.end()) {
      return reply(false, json::Write(json::Value(*command + " is not allowed")));
    }
    if (*command == "plugin:window|start_dragging") return reply(true, "null");

    host::Call call{.command = *command,
                    .arguments = line["arguments"],
                    .window = windows_.contains("main") ? "main" : "",
                    .origin = *origin,
                    .channel = nullptr};
    if (const std::optional<int64_t> channel =
            line["arguments"]["channel"]["__brindlexChannel"].integer();
        channel) {
      call.channel = std::make_shared<LineChannel>(lines_, *channel);
    }
    if (!options_.on_call || !options_.on_call(std::move(call), reply)) {
      reply(false, json::Write(json::Value("unknown command " + *command)));
    }
  }

  void Serve(int64_t id, const json::Value& path) {
    const std::optional<PageFile> file =
        path.string() && options_.pages ? options_.pages(*path.string()) : std::nullopt;
    json::Object answer{{"file", id}};
    if (file) {
      answer.push_back({"type", std::string(file->type)});
      answer.push_back({"policy", options_.content_security_policy});
      answer.push_back({"body", Base64Encode(AsBytes(file->body))});
    }
    lines_.Write(json::Write(json::Value(std::move(answer))));
  }

  AppOptions options_;
  Lines lines_;
  Channel<std::function<void()>> tasks_{1 << 16};
  int exit_code_ = 0;
  RememberedLaunch launch_;
  std::map<std::string, std::shared_ptr<LineWindow>> windows_;  // UI thread
  const std::string pages_host_ = PagesHost();
  int stop_[2] = {-1, -1};
  std::jthread reader_;  // last, so that it starts when the rest is there
};

}  // namespace

Result<std::unique_ptr<App>> App::Start(AppOptions options) {
  return std::unique_ptr<App>(new StdioApp(std::move(options)));
}

}  // namespace brindlex::host
