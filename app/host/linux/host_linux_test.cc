/*
 * Tests the Linux host against real GTK and WebKit on a virtual X server. A global environment
 * starts that server and points the user's folders at a temporary one before the first test runs.
 * Tests of page calls start an app, open a window and let Run go on until a call from the page
 * makes them Exit; the page's script reports what it saw as the arguments of a last call. The
 * close and second-start tests turn the main loop by hand until the awaited event shows.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/host/host.h"
#include "app/host/linux/gtk_app.h"
#include "app/host/linux/web_window.h"
#include "app/host/pages.h"
#include "base/json_value.h"

namespace brindlex::host {
namespace {

// A display of the test's own, and folders for the user's files, for the whole program.
class Desktop : public ::testing::Environment {
 public:
  // The variables are set before GTK or GLib is first used, since both may remember what they
  // read. The order also matters for DISPLAY, which is known only after the server has answered.
  void SetUp() override {
    // The process id keeps test runs at the same time out of each other's files.
    home_ = std::filesystem::temp_directory_path() / ("host-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_ / "run");
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    // Keeps the test off the session bus and compositor of whoever runs it; GTK then takes the X
    // display set below.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("WAYLAND_DISPLAY");
    // Xvfb picks a free display itself and writes its number into this pipe, so no fixed number
    // can clash with another server.
    int display[2];
    ASSERT_EQ(pipe(display), 0);
    std::vector<std::string> words{"Xvfb",      "-displayfd",  std::to_string(display[1]),
                                   "-nolisten", "tcp",         "-screen",
                                   "0",         "1280x1024x24"};
    std::vector<gchar*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // The descriptors stay open so that the server inherits the pipe's write end.
    // DO_NOT_REAP_CHILD makes it a direct child: otherwise GLib starts it through a short-lived
    // process, whose exit would set off the death signal at once, and the pid would not be kept
    // for TearDown.
    ASSERT_TRUE(g_spawn_async(
        nullptr, argv.data(), nullptr,
        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_LEAVE_DESCRIPTORS_OPEN |
                    G_SPAWN_DO_NOT_REAP_CHILD),
        // The server ends with the test, however the test ends.
        [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &server_, &error))
        << (error ? error->message : "");
    // With this copy open, the read below would wait for ever if the server died without writing;
    // closed, it sees the end of the pipe.
    close(display[1]);
    // Xvfb writes the display's number once it accepts clients.
    std::string number;
    char c = 0;
    while (read(display[0], &c, 1) == 1 && c != '\n') number += c;
    close(display[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    // For the answer "99" and a newline, `number` is "99" and DISPLAY becomes ":99".
    setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  void TearDown() override {
    // The pid is 0 when the server never started, and kill with 0 would signal the test's whole
    // process group.
    if (server_ > 0) kill(server_, SIGTERM);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::filesystem::path home_;
  GPid server_ = 0;
};

// Registered while statics are initialised, so before any test runs. Google Test owns the object
// and deletes it.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// The order counts: the script calls its own list of the same names in turn, and the test compares
// what arrives with this one.
constexpr std::string_view kNine[] = {
    "subscribe",        "service_request",     "open_page",
    "show_diagnostics", "get_launch_at_login", "set_launch_at_login",
    "window_ready",     "check_update",        "install_update"};

// Calls the nine commands in turn, then three that no page may call, and tries to open a window;
// then reports everything it heard through service_request.
constexpr std::string_view kTestScript = R"js(
const heard = [];
const channel = window.__ipc.channel((message) => heard.push({ message }));
const nine = ["subscribe", "service_request", "open_page", "show_diagnostics",
  "get_launch_at_login", "set_launch_at_login", "window_ready", "check_update", "install_update"];
const others = ["plugin:window|close", "plugin:shell|open", "report"];
(async () => {
  for (const command of [...nine, ...others]) {
    try {
      heard.push({ command, answer: await window.__ipc.invoke(command, { channel, n: 1 }) });
    } catch (refusal) {
      heard.push({ command, refusal });
    }
  }
  heard.push({ opened: window.open("brindlex://app/index.html") !== null });
  await window.__ipc.invoke("service_request", { report: heard });
})();
)js";

// The script is a separate file, so loading the page also exercises a second request through
// `pages`.
constexpr std::string_view kTestPage =
    R"(<!doctype html><html><head><script src="/test.js"></script></head><body></body></html>)";

// Each test passes an identifier of its own, because a second start under the same one hands over
// instead of starting. The files it serves are views of constants, which outlive the app as the
// host's borrowing stream requires.
AppOptions TestOptions(std::string identifier) {
  AppOptions options{
      .identifier = std::move(identifier),
      .title = "Brindlex",
      .granted = {std::begin(kNine), std::end(kNine)},
      .content_security_policy = std::string(kPagesPolicy),
      .pages = [](std::string_view path) -> std::optional<PageFile> {
        if (path == "/index.html") return PageFile{.type = MediaType(path), .body = kTestPage};
        if (path == "/test.js") return PageFile{.type = MediaType(path), .body = kTestScript};
        return std::nullopt;
      },
      // The program allows the pages' origin alone.
      .allow_navigation =
          [](std::string_view address) { return address.starts_with("brindlex://app/"); },
  };
  // Granted here but not handled by on_call, so that the page sees "not found" where a command
  // that is not granted gets "not allowed".
  options.granted.push_back("report");
  return options;
}

// The background is RGBA: red 0x10, green 0x11, blue 0x29, fully opaque.
const WindowOptions kMain{.label = "main",
                          .title = "Brindlex",
                          .entry = "index.html",  // as the program names it
                          .width = 400,
                          .height = 600,
                          .min_width = 360,
                          .min_height = 520,
                          .background = 0x101129FF};

// The script makes twelve calls and tries window.open, then sends its list back. The test checks
// both ends: what reached on_call, and what the page was told.
TEST(WebWindowTest, PageCallsTheGrantedCommandsAndHearsItsMessagesInOrder) {
  AppOptions options = TestOptions("example.test.commands");
  std::vector<std::string> received;
  std::optional<json::Value> report;
  App* app = nullptr;
  options.on_call = [&](Call call, const Reply& reply) {
    // service_request comes twice: first as one of the nine, with only a channel and a number, and
    // at the end with the report. Only the latter ends the run, and its promise is left unsettled
    // since nothing waits for it.
    if (call.command == "service_request" && call.arguments["report"].present()) {
      report = call.arguments["report"];
      app->Exit(0);
      return true;
    }
    if (call.command == "report") return false;  // granted, but not the program's
    received.push_back(call.command);
    EXPECT_EQ(call.window, "main");
    EXPECT_EQ(call.origin, "brindlex://app");
    if (call.command == "subscribe") {
      EXPECT_TRUE(call.channel);
      // The messages are sent before the call is answered, and numbered so that a change of order
      // would show.
      for (const char* message : {R"({"n":1})", R"({"n":2})", R"({"n":3})"}) {
        call.channel->Send(message);
      }
    }
    // One call is rejected with an object, to show that the page gets the JSON value itself and
    // not its text.
    if (call.command == "install_update") {
      reply(false, R"({"code":"internal","message":"nothing waits"})");
    } else {
      // Each command is answered with its own name, so an answer that reached the wrong call would
      // show in the report.
      reply(true, json::Write(json::Value(call.command)));
    }
    return true;
  };
  Result<std::unique_ptr<App>> started = App::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().text();
  // on_call holds `app` by reference and uses it only once the loop runs, so setting it after
  // Start is early enough.
  app = started->get();
  ASSERT_TRUE(app->CreateWindow(kMain));
  EXPECT_EQ(app->Run(), 0);

  // The refused plugin commands would be in this list if they had reached on_call, so its equality
  // also shows that the host stopped them.
  EXPECT_EQ(received, std::vector<std::string>(std::begin(kNine), std::end(kNine)));
  ASSERT_TRUE(report);
  const json::Value expected = json::Parse(R"([
    {"command": "subscribe", "answer": "subscribe"},
    {"command": "service_request", "answer": "service_request"},
    {"command": "open_page", "answer": "open_page"},
    {"command": "show_diagnostics", "answer": "show_diagnostics"},
    {"command": "get_launch_at_login", "answer": "get_launch_at_login"},
    {"command": "set_launch_at_login", "answer": "set_launch_at_login"},
    {"command": "window_ready", "answer": "window_ready"},
    {"command": "check_update", "answer": "check_update"},
    {"command": "install_update", "refusal": {"code": "internal", "message": "nothing waits"}},
    {"command": "plugin:window|close", "refusal": "command plugin:window|close not allowed"},
    {"command": "plugin:shell|open", "refusal": "command plugin:shell|open not allowed"},
    {"command": "report", "refusal": "command report not found"},
    {"opened": false}
  ])")
                                   .value();
  // The channel's messages come in order; when they come among the answers is not fixed.
  json::Array answers;
  json::Array messages;
  // An entry with "message" came through the channel; the others are answers and the result of
  // window.open, in the order the script made them.
  for (const json::Value& entry : *report->array()) {
    (entry["message"].present() ? messages : answers).push_back(entry);
  }
  EXPECT_EQ(json::Write(answers), json::Write(expected));
  EXPECT_EQ(json::Write(messages),
            R"([{"message":{"n":1}},{"message":{"n":2}},{"message":{"n":3}}])");
}

// Asks to close the window twice. The first request is refused and the window must stay; the
// second is allowed and must end in its destruction and the loss of its label.
TEST(WebWindowTest, CloseIsTheProgramsToAllow) {
  AppOptions options = TestOptions("example.test.close");
  std::vector<WindowEventKind> events;
  bool allow_close = false;
  options.on_window_event = [&](Window&, WindowEventKind event) {
    // Resizes come whenever the display server sends them, so counting them would make the list
    // unpredictable.
    if (event != WindowEventKind::kResized) events.push_back(event);
    return allow_close;
  };
  Result<std::unique_ptr<App>> app = App::Start(std::move(options));
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->CreateWindow(kMain));
  // The cast reaches gtk_window(), which the Window interface lacks. The pointer does not own the
  // window, so it is not used after the second close.
  auto* window = static_cast<WebWindow*>((*app)->FindWindow("main").get());

  // The request arrives as an event, so the loop has to turn before on_window_event hears of it.
  gtk_window_close(window->gtk_window());
  while (events.empty()) g_main_context_iteration(nullptr, true);
  EXPECT_EQ(events, std::vector{WindowEventKind::kCloseRequested});
  EXPECT_TRUE((*app)->FindWindow("main"));

  allow_close = true;
  gtk_window_close(window->gtk_window());
  while ((*app)->FindWindow("main")) g_main_context_iteration(nullptr, true);
  // The refused request left only itself in the list; the allowed one is followed by kDestroyed.
  EXPECT_EQ(events, (std::vector{WindowEventKind::kCloseRequested, WindowEventKind::kCloseRequested,
                                 WindowEventKind::kDestroyed}));
}

TEST(AppTest, SecondStartHandsOverToTheFirst) {
  AppOptions first_options = TestOptions("example.test.instance");
  bool called = false;
  first_options.on_second_instance = [&] { called = true; };
  Result<std::unique_ptr<App>> first = App::Start(std::move(first_options));
  ASSERT_TRUE(first);

  // Both starts are in this one process. The second only connects to the first one's socket, so
  // the callback cannot run until the loop below turns and accepts the connection.
  const Result<std::unique_ptr<App>> second = App::Start(TestOptions("example.test.instance"));
  EXPECT_TRUE(second.Is(kErrHandedOver));
  while (!called) g_main_context_iteration(nullptr, true);

  // Another program's name is another instance.
  EXPECT_TRUE(App::Start(TestOptions("example.test.other")));
}

// Uses the temporary config folder, so it starts with no entry and leaves the real user's
// autostart alone.
TEST(AppTest, LaunchAtLoginRegistersAnAutostartEntryWithTheHiddenArgument) {
  Result<std::unique_ptr<App>> app = App::Start(TestOptions("example.test.login"));
  ASSERT_TRUE(app);
  LaunchAtLogin& launch = (*app)->launch_at_login();
  EXPECT_EQ(launch.IsEnabled().value(), false);
  ASSERT_TRUE(launch.Enable());
  EXPECT_EQ(launch.IsEnabled().value(), true);
  std::ifstream entry(std::string(getenv("XDG_CONFIG_HOME")) +
                      "/autostart/example.test.login.desktop");
  std::stringstream text;
  text << entry.rdbuf();
  // The path and each argument are quoted separately. "--hidden" is not set by this test: it is
  // the default of login_arguments.
  EXPECT_NE(text.str().find("Exec=\"" + ProgramPath() + "\" \"--hidden\"\n"), std::string::npos)
      << text.str();
  ASSERT_TRUE(launch.Disable());
  EXPECT_EQ(launch.IsEnabled().value(), false);
}

// The refused addresses each break one rule or more: a host that merely begins with "app", another
// host, a port, a user name, another scheme, no host, and text that is no address. A query and a
// fragment do no harm.
TEST(AppTest, OnlyThePagesOwnOriginIsTheirs) {
  const struct {
    const char* address;
    bool ours;
  } kCases[] = {
      {"brindlex://app/index.html", true},
      {"brindlex://app/assets/index.js?x=1#y", true},
      {"brindlex://app.example/index.html", false},
      {"brindlex://other/index.html", false},
      {"brindlex://app:8080/index.html", false},
      {"brindlex://user@app/index.html", false},
      {"https://app/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsPagesAddress(c.address), c.ours) << c.address;
}

TEST(AppTest, TrayIsMadeWithItsMenuAndImages) {
  Result<std::unique_ptr<App>> app = App::Start(TestOptions("example.test.tray"));
  ASSERT_TRUE(app);
  // The empty item is a separator. "connect" is given as an action, so it is not in the menu until
  // InsertItem puts it at 1, right after the status line.
  Result<std::unique_ptr<Tray>> tray =
      (*app)->CreateTray({.menu = {{.id = "status", .text = "Brindlex", .enabled = false},
                                   {},
                                   {.id = "quit", .text = "Quit"}},
                          .actions = {{.id = "connect", .text = "Connect"}}});
  ASSERT_TRUE(tray) << tray.error().text();
  EXPECT_TRUE((*tray)->InsertItem(1, "connect", false));
  EXPECT_TRUE((*tray)->RemoveItem("connect"));
  // Only items named in `actions` can be put in, so an unknown id has to fail.
  EXPECT_FALSE((*tray)->InsertItem(1, "unknown", true));
  EXPECT_TRUE((*tray)->SetImage(TrayImage::kConnected));
  EXPECT_TRUE((*tray)->SetQuitText("Quit, VPN stays on"));
  // The images are files in the runtime folder, under the app's identifier, one for each look.
  for (const char* image : {"idle", "busy", "connected", "blocked"}) {
    EXPECT_TRUE(std::filesystem::exists(std::string(getenv("XDG_RUNTIME_DIR")) +
                                        "/example.test.tray/tray/" + image + ".png"))
        << image;
  }
}

TEST(EmbeddedPagesTest, TheBuiltPagesAreEmbeddedWithTheirTypes) {
  const Result<EmbeddedPages> pages = EmbeddedPages::Open(BuiltInPages());
  ASSERT_TRUE(pages) << pages.error().text();
  const std::optional<PageFile> index = pages->Find("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<html"), std::string_view::npos);
  // A path with ".." must not be resolved to the index page, which does exist.
  EXPECT_FALSE(pages->Find("/../index.html"));
  EXPECT_FALSE(pages->Find("/nothing.js"));
  // Half of the data must be refused when it is opened, not later when a file is looked up.
  EXPECT_FALSE(EmbeddedPages::Open(BuiltInPages().substr(0, BuiltInPages().size() / 2)));
}

// The real pages, under their real policy, start and call the program as they should.
TEST(EmbeddedPagesTest, TheBuiltPagesRunUnderTheirPolicyAndCallTheProgram) {
  const Result<EmbeddedPages> pages = EmbeddedPages::Open(BuiltInPages());
  ASSERT_TRUE(pages);
  if (pages->size() == 1) GTEST_SKIP() << "the pages are not built";
#ifdef BRINDLEX_TYPE_CHECKED
  // JavaScriptCore, in this process, releases its shared pointers through this program's
  // instrumented copy of the reference counting, whose type check cannot see JavaScriptCore's
  // types.
  GTEST_SKIP() << "the type checker stops JavaScriptCore";
#endif
  AppOptions options = TestOptions("example.test.pages");
  options.content_security_policy = std::string(kPagesPolicy);
  // Borrows `pages`, which is declared before the app and so outlives it.
  options.pages = [&pages](std::string_view path) { return pages->Find(path); };
  std::vector<std::string> received;
  App* app = nullptr;
  options.on_call = [&](Call call, const Reply& reply) {
    received.push_back(call.command);
    // Exit only queues the end of the loop, so the reply below is still given.
    if (call.command == "window_ready") app->Exit(0);
    // The pages draw, and so say that they are ready, once they hear how the link is.
    if (call.command == "subscribe" && call.channel) {
      call.channel->Send(R"({"kind":"link","link":{"status":"down"}})");
    }
    // Replies are JSON text, so these are the values null and false.
    reply(true, call.command == "subscribe" || call.command == "window_ready" ? "null" : "false");
    return true;
  };
  Result<std::unique_ptr<App>> started = App::Start(std::move(options));
  ASSERT_TRUE(started);
  app = started->get();
  ASSERT_TRUE(app->CreateWindow(kMain));
  EXPECT_EQ(app->Run(), 0);
  // Checked first, because front and back of an empty list are undefined.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), "subscribe");
  EXPECT_EQ(received.back(), "window_ready");
}

}  // namespace
}  // namespace brindlex::host
