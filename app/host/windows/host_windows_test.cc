/*
 * Runs the Windows host against the system itself and a test WebView2Loader.dll, which records
 * what the host calls and lets a test act as the page. Most tests start an App from TestOptions,
 * drive it through its interface or by window messages, and compare the journal, what the
 * callbacks noted or the registry. The test's thread is the UI thread: posted messages wait until
 * something takes them, such as PumpUntil or Run, while SendMessageW to the app's windows acts at
 * once. The last test starts Brindlex.exe and watches it from outside.
 */
#include "app/host/windows/win32.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/host/host.h"
#include "app/host/pages.h"
#include "app/host/windows/tray.h"
#include "app/host/windows/web_window.h"
#include "app/host/windows/win_app.h"
#include "base/json_value.h"
#include "build_settings.h"

namespace brindlex::host {
namespace {

// The test loader beside this program, and what it lets the test do as the page.
class Loader {
 public:
  // Loaded by its full path, so that no other copy on the search path is taken. Without the file
  // module_ stays null, which operator bool tells. The module is not freed here, so what Get
  // returns stays callable.
  Loader() {
    const std::wstring path = ProgramFolder() + L"\\WebView2Loader.dll";
    module_ = LoadLibraryW(path.c_str());
  }
  // `Function` is a plain function type such as BOOL(LPCWSTR, BOOL) and must match what the DLL
  // exports under `name`, as nothing checks it. A name that the DLL lacks gives null, and the
  // members below call the result at once.
  template <typename Function>
  Function* Get(const char* name) const {
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  // The tests take each read as emptying the journal: they call it once to drop older entries, and
  // add up successive reads where they need the whole.
  std::string Journal() const { return Get<const char*()>("BrindlexTestJournal")(); }
  bool Navigated() const { return Get<BOOL()>("BrindlexTestNavigated")(); }
  // True when the host cancelled the navigation.
  bool Navigate(const std::wstring& uri, bool frame = false) const {
    return Get<BOOL(LPCWSTR, BOOL)>("BrindlexTestNavigate")(uri.c_str(), frame);
  }
  bool NewWindow(const std::wstring& uri) const {
    return Get<BOOL(LPCWSTR)>("BrindlexTestNewWindow")(uri.c_str());
  }
  int32_t Permission(const std::wstring& uri) const {
    return Get<INT32(LPCWSTR)>("BrindlexTestPermission")(uri.c_str());
  }
  void Post(const std::wstring& from, const std::string& json) const {
    Get<void(LPCWSTR, LPCWSTR)>("BrindlexTestPost")(from.c_str(), Wide(json).c_str());
  }
  // The status that the host answered with, or 0 when the address is outside the filter that it
  // set.
  int32_t Request(const std::wstring& uri, const std::wstring& method = L"GET") const {
    return Get<INT32(LPCWSTR, LPCWSTR)>("BrindlexTestRequest")(uri.c_str(), method.c_str());
  }
  std::string Body() const { return Get<const char*()>("BrindlexTestBody")(); }
  LONG Held() const { return Get<LONG()>("BrindlexTestHeld")(); }
  void FailEnvironment(HRESULT failure) const {
    Get<void(HRESULT)>("BrindlexTestFailEnvironment")(failure);
  }
  explicit operator bool() const { return module_ != nullptr; }

 private:
  HMODULE module_ = nullptr;
};

// Runs the UI thread's messages until `done` holds.
template <typename Predicate>
void PumpUntil(Predicate done) {
  // `done` is asked before each wait, so nothing blocks when it already holds. GetMessageW waits
  // without limit and needs some message to wake it. WM_QUIT or an error also ends the loop, with
  // `done` still false, so callers check the outcome themselves.
  while (!done()) {
    MSG message;
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) return;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// What the host posted to the page, one JSON text a line.
std::vector<std::string> Posted(const std::string& journal) {
  // Takes what stands between the method's name and the end of the line: the entry
  // "WebView.PostWebMessageAsJson {"call":1}" gives {"call":1}. Entries of other methods are
  // passed over.
  std::vector<std::string> posted;
  constexpr std::string_view kPosted = "WebView.PostWebMessageAsJson ";
  size_t start = 0;
  while ((start = journal.find(kPosted, start)) != std::string::npos) {
    start += kPosted.size();
    const size_t end = journal.find('\n', start);
    posted.push_back(journal.substr(start, end - start));
  }
  return posted;
}

// The order counts: the calls test numbers its posts by it and rebuilds the expected answers in a
// second pass over the same list.
constexpr std::string_view kNine[] = {
    "subscribe",        "service_request",     "open_page",
    "show_diagnostics", "get_launch_at_login", "set_launch_at_login",
    "window_ready",     "check_update",        "install_update"};

constexpr std::string_view kPage = "<!doctype html><html><body>the page</body></html>";

// The tests pass identifiers of their own. The window classes, the kept place and the check for a
// running instance go by it, so two apps sharing one would find each other's state, or the second
// would hand over to the first.
AppOptions TestOptions(std::string identifier) {
  AppOptions options{
      .identifier = std::move(identifier),
      .title = "Brindlex test",
      .granted = {std::begin(kNine), std::end(kNine)},
      .content_security_policy = std::string(kPagesPolicy),
      .pages = [](std::string_view path) -> std::optional<PageFile> {
        if (path == "/index.html") return PageFile{.type = MediaType(path), .body = kPage};
        return std::nullopt;
      },
      // The program allows the pages' origin alone.
      .allow_navigation =
          [](std::string_view address) {
            // The slash matters: without it the prefix would also match brindlex.localhost.example
            // and brindlex.localhost:8443. The bare origin has no slash and so needs a comparison
            // of its own.
            return address == "https://brindlex.localhost" ||
                   address.starts_with("https://brindlex.localhost/");
          },
  };
  // Granted, yet not taken by the program in the calls test, which tells "not found" from "not
  // allowed" by it.
  options.granted.push_back("report");
  return options;
}

// The sizes are for 96 DPI and grow with the scale: at 144 DPI the client area of 400 × 600 is 600
// × 900 pixels. The background is red, green, blue, alpha, so 0x101129FF reaches the web view as
// ff101129, alpha first.
const WindowOptions kMain{.label = "main",
                          .title = "Brindlex",
                          .entry = "index.html",
                          .width = 400,
                          .height = 600,
                          .min_width = 360,
                          .min_height = 520,
                          .background = 0x101129FF};

const std::wstring kPageAddress = L"https://brindlex.localhost/index.html";

// An app whose main window's web view is up on the test loader.
struct PageFixture {
  // A constructor cannot use the ASSERT macros, so a failed start leaves `app` null, and the tests
  // assert it before they go on.
  explicit PageFixture(AppOptions options) {
    Result<std::unique_ptr<App>> started = App::Start(std::move(options));
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return;
    app = std::move(*started);
    EXPECT_TRUE(app->CreateWindow(kMain));
    // The web view may come up only through messages to this thread, after CreateWindow has
    // returned, so they are pumped until the first navigation.
    PumpUntil([&] { return loader.Navigated(); });
    // The navigation that the host asked for, which it lets through.
    EXPECT_FALSE(loader.Navigate(kPageAddress));
  }
  Loader loader;
  std::unique_ptr<App> app;
};

TEST(WebViewTest, TheHostCallsTheSlotsOfItsInterfacesAndSetsTheViewUp) {
  Loader loader;
  ASSERT_TRUE(loader) << "WebView2Loader.dll is not beside the test";
  // Drops what earlier tests in this process left, or the counts below would include it.
  loader.Journal();
  std::string journal;
  {
    PageFixture page(TestOptions("example.test.slots"));
    ASSERT_TRUE(page.app);
    journal = loader.Journal();
    // The journal is read before and after Destroy and once more when the app is gone, so that the
    // calls made on closing are in it. The references are counted only outside the scope, when no
    // part of the app can still hold one.
    page.app->FindWindow("main")->Destroy().IgnoreError();
    journal += loader.Journal();
  }
  journal += loader.Journal();
  EXPECT_EQ(loader.Held(), 0) << "references the host kept";
  // Every handler it added, it removed.
  const auto count = [&](std::string_view what) {
    // Searched with a leading newline, so that "add " and "remove " count only at the start of an
    // entry.
    size_t found = 0;
    for (size_t at = journal.find(what); at != std::string::npos; at = journal.find(what, at + 1)) {
      ++found;
    }
    return found;
  };
  // One for each of the six events named below, from NavigationStarting to WebMessageReceived. A
  // new handler changes both numbers.
  EXPECT_EQ(count("\nadd "), 6u);
  EXPECT_EQ(count("\nremove "), 6u);
  EXPECT_EQ(journal.find("unexpected"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("over-released"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("unknown token"), std::string::npos) << journal;
  for (const char* line : {
           "Environment.CreateCoreWebView2Controller",
           "Controller2.SetDefaultBackgroundColor ff101129",
           "Settings.SetIsWebMessageEnabled 1",
           "Settings.SetAreDevToolsEnabled 0",
           "Settings.SetAreDefaultContextMenusEnabled 0",
           "Settings.SetAreHostObjectsAllowed 0",
           "Settings.SetIsPasswordAutosaveEnabled 0",
           "Settings.SetIsGeneralAutofillEnabled 0",
           "WebView.AddWebResourceRequestedFilter https://brindlex.localhost/* 0",
           "WebView.AddScriptToExecuteOnDocumentCreated with window.__ipc",
           "add NavigationStarting",
           "add FrameNavigationStarting",
           "add NewWindowRequested",
           "add PermissionRequested",
           "add WebResourceRequested",
           "add WebMessageReceived",
           "Controller.SetIsVisible 1",
           "WebView.Navigate https://brindlex.localhost/index.html",
           "remove WebMessageReceived",
           "remove NavigationStarting",
           "Controller.Close",
       }) {
    // The closing newline makes the end of the entry match too, so that "SetIsVisible 1" is not
    // found in a longer value. The order of the entries is not checked.
    EXPECT_NE(journal.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << journal;
  }
  // Told the client area, which is the window's inner size at the system's scale.
  const double scale = GetDpiForSystem() / 96.0;
  // At 144 DPI this is "Controller.SetBounds 600x900"; the casts drop fractions of a pixel.
  const std::string bounds = "Controller.SetBounds " + std::to_string(int(400 * scale)) + "x" +
                             std::to_string(int(600 * scale));
  EXPECT_NE(journal.find(bounds), std::string::npos) << journal;
}

TEST(WebViewTest, ThePageGoesNowhereTheProgramRefusesAndOpensNoWindow) {
  AppOptions options = TestOptions("example.test.navigation");
  std::vector<std::string> asked;
  // The closure keeps a copy of the function that it replaces. A reference to
  // options.allow_navigation would make it call itself.
  options.allow_navigation = [&asked, allow = options.allow_navigation](std::string_view address) {
    asked.emplace_back(address);
    return allow(address);
  };
  // Declared after `asked`, so that the app goes first, while its callback can still reach the
  // list.
  PageFixture page(std::move(options));
  ASSERT_TRUE(page.app);
  // Only the bare origin, and what follows it after a slash, is let through. The refused addresses
  // differ by a longer host, a user name, a port or the scheme, or lie elsewhere altogether; the
  // last one shows that a frame is held to the same rule.
  const struct {
    const wchar_t* address;
    bool frame;
    bool cancelled;
  } kCases[] = {
      {L"https://brindlex.localhost/index.html", false, false},
      {L"https://brindlex.localhost/assets/index.js?x=1#y", false, false},
      {L"https://brindlex.localhost", false, false},
      {L"https://brindlex.localhost.example/index.html", false, true},
      {L"https://brindlex.localhostx/index.html", false, true},
      {L"https://user@brindlex.localhost/index.html", false, true},
      {L"https://brindlex.localhost:8443/index.html", false, true},
      {L"http://brindlex.localhost/index.html", false, true},
      {L"https://www.brindlex.example/en/privacy/", false, true},
      {L"file:///C:/windows/win.ini", false, true},
      {L"about:blank", false, true},
      {L"https://www.brindlex.example/", true, true},
  };
  for (const auto& c : kCases) {
    // Leaves only this navigation's question, so that the comparison below also shows that the
    // program is asked exactly once.
    asked.clear();
    EXPECT_EQ(page.loader.Navigate(c.address, c.frame), c.cancelled)
        << Narrow(c.address) << (c.frame ? " in a frame" : "");
    // The program is asked, with the address as the page gave it.
    EXPECT_EQ(asked, std::vector<std::string>{Narrow(c.address)});
  }
  // A new window is refused both for a foreign address and for the page's own.
  EXPECT_TRUE(page.loader.NewWindow(L"https://www.brindlex.example/"));
  EXPECT_TRUE(page.loader.NewWindow(kPageAddress));
  // Every permission is refused: camera, location, notifications alike.
  EXPECT_EQ(page.loader.Permission(kPageAddress), 2);
}

TEST(WebViewTest, TheEmbeddedFilesAreServedWithThePolicy) {
  PageFixture page(TestOptions("example.test.serving"));
  ASSERT_TRUE(page.app);
  // Drops the entries of the start, so that the headers found below belong to this request.
  page.loader.Journal();
  // The query is no part of the file's path: the lookup still finds /index.html.
  ASSERT_EQ(page.loader.Request(L"https://brindlex.localhost/index.html?v=1"), 200);
  EXPECT_EQ(page.loader.Body(), kPage);
  const std::string headers = page.loader.Journal();
  for (const std::string& header : {std::string("Content-Type: text/html; charset=utf-8"),
                                    "Content-Security-Policy: " + std::string(kPagesPolicy),
                                    std::string("X-Content-Type-Options: nosniff")}) {
    EXPECT_NE(headers.find(header), std::string::npos) << header << "\n" << headers;
  }
  // A fragment is dropped as a query is, and HEAD finds the file as GET does. The method counts
  // too: POST gets 404 for a file that exists.
  const struct {
    const wchar_t* address;
    const wchar_t* method;
    int32_t status;
  } kCases[] = {
      {L"https://brindlex.localhost/index.html#top", L"HEAD", 200},
      {L"https://brindlex.localhost/missing.js", L"GET", 404},
      {L"https://brindlex.localhost/../index.html", L"GET", 404},
      {L"https://brindlex.localhost/index.html", L"POST", 404},
      {L"https://www.brindlex.example/index.html", L"GET", 0},  // not taken by the filter
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(page.loader.Request(c.address, c.method), c.status) << Narrow(c.address);
  }
}

TEST(WebViewTest, ThePagesCallsReachTheProgramFromTheirOriginAlone) {
  AppOptions options = TestOptions("example.test.calls");
  // Granted, so that its refusal further down can come only from the foreign origin.
  options.granted.push_back("plugin:window|start_dragging");
  std::vector<std::string> received;
  std::vector<std::shared_ptr<PageChannel>> channels;
  // Returning false leaves the call to the host, which then replies "command report not found".
  // The return comes before push_back, so `received` holds only the calls that the program took.
  options.on_call = [&](Call call, const Reply& reply) {
    if (call.command == "report") return false;  // granted, but not the program's
    received.push_back(call.command);
    EXPECT_EQ(call.window, "main");
    EXPECT_EQ(call.origin, "https://brindlex.localhost");
    if (call.channel) channels.push_back(call.channel);
    // A rejection carries its value to the page as an answer does, here a JSON object rather than
    // a string.
    if (call.command == "install_update") {
      reply(false, R"({"code":"internal","message":"nothing waits"})");
    } else {
      // Echoes command and arguments as one JSON string, subscribe:{"n":1} for the first call, so
      // that the reply proves that both arrived.
      reply(true, json::Write(json::Value(call.command + ":" + json::Write(call.arguments))));
    }
    return true;
  };
  PageFixture page(std::move(options));
  ASSERT_TRUE(page.app);
  page.loader.Journal();

  // The numbers run through the whole test: 1 to 9 for kNine, 10 for the dragging and 11 to 16 for
  // the refusals. The last, 16, is then also the count of replies to wait for.
  int call = 0;
  for (const std::string_view command : kNine) {
    page.loader.Post(kPageAddress, fmt::format(R"({{"call":{},"command":"{}","args":{{"n":1}}}})",
                                               ++call, command));
  }
  // The window's own: it moves with the pointer, and the program hears nothing of it.
  const int dragging = ++call;
  page.loader.Post(
      kPageAddress,
      fmt::format(R"({{"call":{},"command":"plugin:window|start_dragging"}})", dragging));
  // The origin is judged apart from the command: start_dragging, subscribe and check_update are
  // all granted, and are refused here for where they come from. A command that is not granted and
  // one that the program does not take get different texts.
  const struct {
    std::wstring from;
    std::string command;
    std::string answer;
  } kRefused[] = {
      {kPageAddress, "plugin:window|close", R"("command plugin:window|close not allowed")"},
      {kPageAddress, "plugin:shell|open", R"("command plugin:shell|open not allowed")"},
      {kPageAddress, "report", R"("command report not found")"},
      {L"https://www.brindlex.example/", "plugin:window|start_dragging",
       R"("the page may not call the program")"},
      {L"https://www.brindlex.example/", "subscribe", R"("the page may not call the program")"},
      {L"https://brindlex.localhost.example/", "check_update",
       R"("the page may not call the program")"},
  };
  for (const auto& refused : kRefused) {
    page.loader.Post(refused.from, fmt::format(R"({{"call":{},"command":"{}","args":{{}}}})",
                                               ++call, refused.command));
  }
  // A message that is not a call is no call at all.
  page.loader.Post(kPageAddress, R"({"command":"subscribe"})");
  // Neither message has a call number to answer, so neither adds to `call`; a reply to one would
  // be a line too many below.
  page.loader.Post(kPageAddress, R"("subscribe")");

  std::vector<std::string> posted;
  PumpUntil([&] {
    // Each look empties the journal, so the lines are gathered over the rounds.
    for (std::string& line : Posted(page.loader.Journal())) posted.push_back(std::move(line));
    return posted.size() >= size_t(call);
  });
  // In the order of the posts, without the dragging, which the window handles, and without the
  // refused calls.
  EXPECT_EQ(received, std::vector<std::string>(std::begin(kNine), std::end(kNine)));
  std::vector<std::string> expected;
  // Counts again from the start, in the order of the posts above, to rebuild each reply.
  call = 0;
  for (const std::string_view command : kNine) {
    ++call;
    expected.push_back(
        command == "install_update"
            ? fmt::format(R"({{"call":{},"resolved":false,"value":{}}})", call,
                          R"({"code":"internal","message":"nothing waits"})")
            : fmt::format(R"({{"call":{},"resolved":true,"value":"{}:{{\"n\":1}}"}})", call,
                          command));
  }
  expected.push_back(fmt::format(R"({{"call":{},"resolved":true,"value":null}})", ++call));
  for (const auto& refused : kRefused) {
    expected.push_back(
        fmt::format(R"({{"call":{},"resolved":false,"value":{}}})", ++call, refused.answer));
  }
  // The refusals come at once, the answers through the loop: compare them as sets of lines.
  std::sort(posted.begin(), posted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(posted, expected);
}

TEST(WebViewTest, AChannelSpeaksToThePageThatMadeItAndToNoLaterOne) {
  AppOptions options = TestOptions("example.test.channel");
  std::shared_ptr<PageChannel> channel;
  options.on_call = [&](Call call, const Reply& reply) {
    channel = call.channel;
    reply(true, "null");
    return true;
  };
  PageFixture page(std::move(options));
  ASSERT_TRUE(page.app);
  page.loader.Post(
      kPageAddress,
      R"({"call":1,"command":"subscribe","args":{"channel":{"__brindlexChannel":7}}})");
  // Checked without pumping: the call has reached the program by the time Post returns.
  ASSERT_TRUE(channel);
  for (const char* message : {R"({"n":1})", R"({"n":2})"}) channel->Send(message);
  std::vector<std::string> posted;
  PumpUntil([&] {
    for (std::string& line : Posted(page.loader.Journal())) posted.push_back(std::move(line));
    return posted.size() >= 3;
  });
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"call":1,"resolved":true,"value":null})",
                                              R"({"channel":7,"message":{"n":1}})",
                                              R"({"channel":7,"message":{"n":2}})"}));

  // A new page: the old one's channel is heard no more, though a message of the new one is.
  EXPECT_FALSE(page.loader.Navigate(kPageAddress));
  // The next call overwrites `channel`, so the first page's is kept here, to send on after that
  // page has gone.
  const std::shared_ptr<PageChannel> old = channel;
  old->Send(R"({"n":3})");
  page.loader.Post(
      kPageAddress,
      R"({"call":2,"command":"subscribe","args":{"channel":{"__brindlexChannel":1}}})");
  // This channel belongs to the new page. Had {"n":3} got through, it would be among the lines
  // gathered below and break the comparison.
  channel->Send(R"({"n":4})");
  posted.clear();
  PumpUntil([&] {
    for (std::string& line : Posted(page.loader.Journal())) posted.push_back(std::move(line));
    return posted.size() >= 2;
  });
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"call":2,"resolved":true,"value":null})",
                                              R"({"channel":1,"message":{"n":4}})"}));
}

TEST(WebViewTest, AMissingRuntimeIsLoggedAndTheWindowStays) {
  Loader loader;
  ASSERT_TRUE(loader);
  // Set before the window is made and taken back right after it, so that later tests get a working
  // web view.
  loader.FailEnvironment(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  AppOptions options = TestOptions("example.test.missing");
  std::vector<std::string> logged;
  options.log = [&](std::string_view message) { logged.emplace_back(message); };
  Result<std::unique_ptr<App>> app = App::Start(std::move(options));
  ASSERT_TRUE(app);
  // Making the window succeeds even without the runtime: the failure goes to the log, and once
  // only.
  ASSERT_TRUE((*app)->CreateWindow(kMain));
  loader.FailEnvironment(S_OK);
  EXPECT_EQ(logged, std::vector<std::string>{"the window shows no pages: the WebView2 runtime is "
                                             "not installed; the tray keeps working"});
  EXPECT_TRUE((*app)->FindWindow("main")->IsVisible().value());
  EXPECT_TRUE((*app)->CreateTray({.menu = {{.id = "quit", .text = "Quit"}}}));
}

// The folder's name is UTF-8, and not every user's profile folder is ASCII.
TEST(WindowTest, KeepsItsPlaceInAFolderWhoseNameIsNotAscii) {
  Result<std::unique_ptr<App>> app = App::Start(TestOptions("example.t\u00EBst.place"));
  ASSERT_TRUE(app);
  const std::string folder = (*app)->RoamingFolder().value();
  // Made from UTF-8, as a plain string would be read in the ANSI code page and could name another
  // folder.
  const std::filesystem::path state =
      std::filesystem::path(std::u8string(folder.begin(), folder.end())) / ".window-state.json";
  // A file from an earlier run would let the last check pass without this window having written
  // one.
  std::filesystem::remove(state);
  ASSERT_TRUE((*app)->CreateWindow(kMain));
  EXPECT_TRUE((*app)->FindWindow("main")->Hide());
  EXPECT_TRUE(std::filesystem::exists(state));
}

TEST(WindowTest, TheWindowHasItsSizeAndCloseIsTheProgramsToAllow) {
  AppOptions options = TestOptions("example.test.window");
  std::vector<WindowEventKind> events;
  bool allow_close = false;
  // Resizes would blur the lists compared below, so they are left out. The returned flag matters
  // for kCloseRequested, where it decides whether the window goes.
  options.on_window_event = [&](Window&, WindowEventKind event) {
    if (event != WindowEventKind::kResized) events.push_back(event);
    return allow_close;
  };
  Result<std::unique_ptr<App>> app = App::Start(std::move(options));
  ASSERT_TRUE(app);
  // The primary monitor, whole, in physical pixels: the test display is 1280 × 1024.
  const std::optional<Monitor> monitor = (*app)->PrimaryMonitor().value();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->height, 1024);
  EXPECT_EQ(monitor->scale, GetDpiForSystem() / 96.0);
  const std::string state = (*app)->RoamingFolder().value() + "\\.window-state.json";
  // Without a kept place the window opens at the size in kMain, on which the checks below rely.
  std::filesystem::remove(state);
  ASSERT_TRUE((*app)->CreateWindow(kMain));
  std::shared_ptr<Window> window = (*app)->FindWindow("main");
  HWND handle = static_cast<WebWindow*>(window.get())->handle();
  EXPECT_TRUE(window->IsVisible().value());
  const double scale = GetDpiForWindow(handle) / 96.0;
  RECT client{};
  GetClientRect(handle, &client);
  EXPECT_EQ(client.right, LONG(400 * scale));
  EXPECT_EQ(client.bottom, LONG(600 * scale));
  MINMAXINFO limits{};
  // Sent from the window's own thread, so its procedure has filled `limits` when the call returns.
  SendMessageW(handle, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // The minimum in kMain is for the client area, while ptMinTrackSize is for the whole window, so
  // the frame at this DPI is added before comparing.
  RECT least{0, 0, LONG(360 * scale), LONG(520 * scale)};
  AdjustWindowRectExForDpi(&least, WS_OVERLAPPEDWINDOW, FALSE, 0, GetDpiForWindow(handle));
  EXPECT_EQ(limits.ptMinTrackSize.x, least.right - least.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, least.bottom - least.top);
  wchar_t class_name[256] = {};
  GetClassNameW(handle, class_name, 256);
  EXPECT_EQ(class_name, MainWindowClass("example.test.window"));

  EXPECT_TRUE(window->Hide());
  EXPECT_FALSE(window->IsVisible().value());
  EXPECT_TRUE(window->Show());

  // The desktop's theme, as the system announces its change.
  const wchar_t* personalize = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  // 0 is dark and 1 is light. The registry is written before the message, which only names what
  // changed: the host has to read the new value itself.
  for (const DWORD light : {0, 1}) {
    RegSetKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme", REG_DWORD, &light,
                    sizeof light);
    SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
  }
  // A change of another setting raises no theme event, so the two from the loop stay the only
  // ones.
  SendMessageW(handle, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"));
  EXPECT_EQ(events, (std::vector{WindowEventKind::kThemeDark, WindowEventKind::kThemeLight}));
  EXPECT_EQ(window->GetTheme().value(), Theme::kLight);
  events.clear();

  // Moved to a monitor of another scale, it takes the size that the system suggests.
  RECT suggested{50, 60, 650, 960};
  // 144 DPI is a scale of 1.5, and the suggested 600 × 900 is 400 × 600 at that scale. The window
  // must take the rectangle exactly, its position included.
  SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT now{};
  GetWindowRect(handle, &now);
  EXPECT_TRUE(EqualRect(&now, &suggested));

  // The place that the window made at the end must come back to.
  MoveWindow(handle, 100, 80, 700, 900, TRUE);

  // While allow_close is false the program is asked and the window stays; the second WM_CLOSE,
  // with the flag turned, also destroys it. `events` is not cleared in between, so the later list
  // holds both requests.
  SendMessageW(handle, WM_CLOSE, 0, 0);
  EXPECT_EQ(events, std::vector{WindowEventKind::kCloseRequested});
  EXPECT_TRUE((*app)->FindWindow("main"));
  allow_close = true;
  SendMessageW(handle, WM_CLOSE, 0, 0);
  EXPECT_EQ(events, (std::vector{WindowEventKind::kCloseRequested, WindowEventKind::kCloseRequested,
                                 WindowEventKind::kDestroyed}));
  EXPECT_FALSE((*app)->FindWindow("main"));
  // It is the call that fails here, not its value that is false: `window` still keeps the object,
  // though the system's window is gone.
  EXPECT_FALSE(window->IsVisible());

  // The next window comes back where the last one was left.
  ASSERT_TRUE((*app)->CreateWindow(kMain));
  RECT placed{};
  GetWindowRect(static_cast<WebWindow*>((*app)->FindWindow("main").get())->handle(), &placed);
  EXPECT_EQ(placed.left, 100);
  EXPECT_EQ(placed.top, 80);
  EXPECT_EQ(placed.right - placed.left, 700);
  EXPECT_EQ(placed.bottom - placed.top, 900);
}

TEST(TrayTest, TheMenuFollowsTheTrayAndTheIconIsPutBackWhenTheShellReturns) {
  Result<std::unique_ptr<App>> app = App::Start(TestOptions("example.test.tray"));
  ASSERT_TRUE(app);
  std::vector<std::string> chosen;
  std::vector<std::pair<bool, bool>> clicks;
  // An entry without an id becomes a separator. The actions are not in the menu at first:
  // InsertItem finds them by id and puts them there.
  Result<std::unique_ptr<Tray>> made = (*app)->CreateTray(
      {.menu = {{.id = "status", .text = "Brindlex", .enabled = false},
                {},
                {.id = "open", .text = "Open Brindlex"},
                {},
                {.id = "quit", .text = "Quit"}},
       .actions = {{.id = "connect", .text = "Connect"},
                   {.id = "disconnect", .text = "Disconnect & more"}},
       .on_menu = [&](const std::string& id) { chosen.push_back(id); },
       .on_icon = [&](bool left, bool released) { clicks.emplace_back(left, released); }});
  ASSERT_TRUE(made) << made.error().text();
  auto& tray = static_cast<NotifyTray&>(**made);
  HMENU menu = tray.menu();
  // Reads the menu back as one string for each item: "-" for a separator, and " (off)" after the
  // text of a grayed one.
  const auto lines = [&] {
    std::vector<std::string> shown;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      wchar_t text[128] = {};
      GetMenuStringW(menu, i, text, 128, MF_BYPOSITION);
      const UINT state = GetMenuState(menu, i, MF_BYPOSITION);
      shown.push_back(
          (state & MF_SEPARATOR) ? "-" : Narrow(text) + ((state & MF_GRAYED) ? " (off)" : ""));
    }
    return shown;
  };
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Brindlex (off)", "-", "Open Brindlex", "-", "Quit"}));

  ASSERT_TRUE(tray.SetStatusText("Connected to Zürich"));
  // Both go in at position 1, just below the status, so Connect, which comes later, pushes
  // Disconnect down.
  ASSERT_TRUE(tray.InsertItem(1, "disconnect", true));
  ASSERT_TRUE(tray.InsertItem(1, "connect", false));
  ASSERT_TRUE(tray.SetQuitText("Quit, VPN stays on"));
  // A single & would mark an access key in a menu and not be shown, so the item's text holds it
  // doubled.
  EXPECT_EQ(lines(), (std::vector<std::string>{"Connected to Zürich (off)", "Connect (off)",
                                               "Disconnect && more", "-", "Open Brindlex", "-",
                                               "Quit, VPN stays on"}));
  ASSERT_TRUE(tray.RemoveItem("connect"));
  ASSERT_TRUE(tray.RemoveItem("connect"));  // not there: nothing to do
  // This id is not among the actions, so there is no text to insert.
  EXPECT_FALSE(tray.InsertItem(1, "unknown", true));
  // Seven lines less the removed Connect; the second removal and the unknown item changed nothing.
  EXPECT_EQ(lines().size(), 6u);

  // A disabled item is not chosen, whatever clicks.
  tray.Choose(tray.CommandOf("status"));
  tray.Choose(tray.CommandOf("disconnect"));
  tray.Choose(tray.CommandOf("open"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"disconnect", "open"}));

  const HWND host = static_cast<WinApp&>(**app).window();
  // A right click opens the menu, which the keyboard works as a user would: up from nothing is
  // the last item.
  for (const WPARAM key : {VK_UP, VK_RETURN}) PostMessageW(host, WM_KEYDOWN, key, 0);
  // The open menu runs a message loop of its own, which finds the two keys already queued, and
  // SendMessageW returns only once Enter has closed it. The keys must therefore be posted first.
  // wParam holds the point, lParam the event and the icon's id.
  SendMessageW(host, kMessageTray, MAKEWPARAM(10, 10),
               MAKELPARAM(WM_CONTEXTMENU, NotifyTray::kIconId));
  EXPECT_EQ(chosen, (std::vector<std::string>{"disconnect", "open", "quit"}));
  // A left press and its release are told apart, the right button is reported on release, and
  // NIN_KEYSELECT, the keyboard's choice of the icon, counts as a left release.
  for (const UINT event :
       {UINT(WM_LBUTTONDOWN), UINT(WM_LBUTTONUP), UINT(WM_RBUTTONUP), UINT(NIN_KEYSELECT)}) {
    SendMessageW(host, kMessageTray, 0, MAKELPARAM(event, NotifyTray::kIconId));
  }
  // Another icon's id: it must not add a fifth click.
  SendMessageW(host, kMessageTray, 0, MAKELPARAM(WM_LBUTTONUP, NotifyTray::kIconId + 1));
  EXPECT_EQ(clicks, (std::vector<std::pair<bool, bool>>{
                        {true, false}, {true, true}, {false, true}, {true, true}}));

  // The shell answers for the icon only while it has it.
  const auto shown = [&] {
    NOTIFYICONDATAW data{
        .cbSize = sizeof(NOTIFYICONDATAW), .hWnd = host, .uID = NotifyTray::kIconId};
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  };
  for (const TrayImage image :
       {TrayImage::kIdle, TrayImage::kBusy, TrayImage::kConnected, TrayImage::kBlocked}) {
    EXPECT_TRUE(tray.SetImage(image));
  }
  EXPECT_TRUE(tray.SetTooltip("Brindlex\nConnected to Zürich"));
  EXPECT_TRUE(shown());
  NOTIFYICONDATAW lost{.cbSize = sizeof(NOTIFYICONDATAW), .hWnd = host, .uID = NotifyTray::kIconId};
  // Takes the icon away behind the tray's back, as happens when the shell restarts.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &lost));
  EXPECT_FALSE(shown());
  // The shell broadcasts this registered message once its taskbar is there again. Sent to the
  // host's window alone, it must make the tray add its icon anew.
  SendMessageW(host, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(shown());
  EXPECT_TRUE(tray.SetVisible(false));
  EXPECT_TRUE(tray.SetVisible(true));

  // The app lives on, so it is the tray's own end that must take the icon out of the shell.
  made->reset();
  EXPECT_FALSE(shown());
}

TEST(AppTest, ASecondStartHandsOverToTheFirst) {
  AppOptions first_options = TestOptions("example.test.instance");
  // The callback needs the app, which exists only after Start has taken the options. It goes
  // through this pointer, filled before the second start can set the callback off.
  Desktop* first_app = nullptr;
  int called = 0;
  first_options.on_second_instance = [&] {
    ++called;
    first_app->Exit(7);
  };
  Result<std::unique_ptr<App>> first = App::Start(std::move(first_options));
  ASSERT_TRUE(first);
  first_app = first->get();

  const Result<std::unique_ptr<App>> second = App::Start(TestOptions("example.test.instance"));
  EXPECT_TRUE(second.Is(kErrHandedOver));
  // Run ends through the callback's Exit, whose 7 comes back as the result.
  EXPECT_EQ((*first)->Run(), 7);
  EXPECT_EQ(called, 1);

  // Another program's name is another instance.
  EXPECT_TRUE(App::Start(TestOptions("example.test.other")));
}

// A missing value, one that is not a string and one too long for the buffer all give none. `size`
// counts bytes, not characters.
std::optional<std::wstring> RunValue(const std::wstring& name) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   name.c_str(), RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

TEST(AppTest, LaunchAtLoginIsTheRunKeyWithTheHiddenArgument) {
  Result<std::unique_ptr<App>> app = App::Start(TestOptions("example.test.login"));
  ASSERT_TRUE(app);
  LaunchAtLogin& launch = (*app)->launch_at_login();
  // Clears what an earlier run may have left, so that the checks begin with nothing registered.
  ASSERT_TRUE(launch.Disable());
  EXPECT_EQ(launch.IsEnabled().value(), false);
  ASSERT_TRUE(launch.Enable());
  EXPECT_EQ(launch.IsEnabled().value(), true);
  // The value is named by the app's title. Path and argument are quoted one by one, so that a
  // folder with spaces stays one word.
  EXPECT_EQ(RunValue(L"Brindlex test"), L"\"" + ProgramPath() + L"\" \"--hidden\"");

  // Turned off in the system's settings: not registered, until it is asked for again.
  const wchar_t* approved =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  const BYTE off[12] = {3};
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_CURRENT_USER, approved, L"Brindlex test", REG_BINARY, off, sizeof off),
      ERROR_SUCCESS);
  EXPECT_EQ(launch.IsEnabled().value(), false);
  // Writing the Run value again is not enough here, as it was there all along: the mark left by
  // the settings has to give way too.
  ASSERT_TRUE(launch.Enable());
  EXPECT_EQ(launch.IsEnabled().value(), true);

  // An entry of another copy of the program is not this one's.
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                  L"Brindlex test", REG_SZ, L"\"C:\\elsewhere\\Brindlex.exe\" \"--hidden\"",
                  sizeof(L"\"C:\\elsewhere\\Brindlex.exe\" \"--hidden\""));
  // The name is this program's but the path is not, so it does not count as enabled.
  EXPECT_EQ(launch.IsEnabled().value(), false);

  ASSERT_TRUE(launch.Disable());
  // Nothing is left to remove, and that is a success as well.
  ASSERT_TRUE(launch.Disable());
  EXPECT_EQ(launch.IsEnabled().value(), false);
  EXPECT_FALSE(RunValue(L"Brindlex test"));
}

TEST(AppTest, ACommandLineReadsBackAsItsArguments) {
  const struct {
    std::vector<std::string> arguments;
    std::wstring line;
  } kCases[] = {
      {{}, LR"("C:\Program Files\Brindlex\Brindlex.exe")"},
      {{"--hidden"}, LR"("C:\Program Files\Brindlex\Brindlex.exe" "--hidden")"},
      {{"a b", ""}, LR"("C:\Program Files\Brindlex\Brindlex.exe" "a b" "")"},
      {{R"(say "hi")"}, LR"("C:\Program Files\Brindlex\Brindlex.exe" "say \"hi\"")"},
      {{R"(C:\dir\)"}, LR"("C:\Program Files\Brindlex\Brindlex.exe" "C:\dir\\")"},
      {{R"(a\\"b)"}, LR"("C:\Program Files\Brindlex\Brindlex.exe" "a\\\\\"b")"},
  };
  for (const auto& c : kCases) {
    const std::wstring line =
        CommandLine(LR"(C:\Program Files\Brindlex\Brindlex.exe)", c.arguments);
    EXPECT_EQ(line, c.line);
    // The system's own parser gives back what went in.
    int count = 0;
    // The first parsed word is the program's path, hence one word more than the arguments, and the
    // i + 1. The words share one block, which a single LocalFree gives back.
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_EQ(count, int(c.arguments.size() + 1)) << Narrow(line);
    for (size_t i = 0; i < c.arguments.size(); ++i)
      EXPECT_EQ(Narrow(parsed[i + 1]), c.arguments[i]);
    LocalFree(parsed);
  }
}

// A program started for the user gets its arguments whole: here the system's reg.exe, told to
// write what it was given.
TEST(AppTest, AStartedProgramGetsItsArgumentsWhole) {
  Result<std::unique_ptr<App>> app = App::Start(TestOptions("example.test.start"));
  ASSERT_TRUE(app);
  const wchar_t* key = L"Software\\Brindlex test start";
  // A value from an earlier run would end the wait below before reg.exe has done anything.
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
  HKEY software = nullptr;
  // The key to be written does not exist yet, so its parent is watched, with all below it.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_NOTIFY, &software), ERROR_SUCCESS);
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // One registration gives one signal, so the watch is set again after each. The first is set
  // before the program starts, so that a quick write is not missed.
  const auto watch = [&] {
    return RegNotifyChangeKeyValue(
        software, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE);
  };
  ASSERT_EQ(watch(), ERROR_SUCCESS);
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  // Holds the hard cases of quoting: inner quotes, a backslash before a space, and two backslashes
  // just before the closing quote.
  const std::string said = R"(a "quoted" word, a\ and a\\)";
  ASSERT_TRUE((*app)->StartProgram(Narrow(system) + "\\reg.exe",
                                   {"add", "HKCU\\Software\\Brindlex test start", "/v", "said",
                                    "/t", "REG_SZ", "/d", said, "/f"}));
  // None until reg.exe has written the value. The loop below looks before it waits, and gives up
  // after 60 seconds without a change, leaving the comparison to fail.
  const auto value = [&]() -> std::optional<std::string> {
    wchar_t text[256] = {};
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_CURRENT_USER, key, L"said", RRF_RT_REG_SZ, nullptr, text, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return Narrow(text);
  };
  while (!value() && WaitForSingleObject(changed, 60'000) == WAIT_OBJECT_0) watch();
  EXPECT_EQ(value(), said);
  RegDeleteTreeW(HKEY_CURRENT_USER, key);
  CloseHandle(changed);
  RegCloseKey(software);
  // A program that is not there is reported by StartProgram itself.
  EXPECT_FALSE((*app)->StartProgram("C:\\nowhere\\nothing.exe", {}));
}

// The page's diagnostics ask the file explorer from the UI thread, and any thread may ask it; the
// system refuses a caller that is in no apartment. The thread is left in the one it was in.
TEST(AppTest, TheFileExplorerShowsAFileFromAThreadInAnyApartment) {
  Result<std::unique_ptr<App>> app = App::Start(TestOptions("example.test.reveal"));
  ASSERT_TRUE(app);
  for (const bool multithreaded : {false, true}) {
    // Both begin as failures, so that a call that never ran cannot pass.
    Result<> revealed = Error("not asked");
    HRESULT afterwards = E_FAIL;
    // Each case has a new thread, which begins in no apartment, and joins it before the results
    // are read.
    std::jthread([&] {
      if (multithreaded) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      revealed = (*app)->RevealFile(Narrow(ProgramPath()));
      // Finds out what the thread is in: S_OK means that it was in no apartment, S_FALSE that it
      // was already in the multithreaded one. An apartment that RevealFile left behind would
      // change the answer.
      afterwards = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      CoUninitialize();
      // A CoInitializeEx that gives S_FALSE has to be balanced as well, so this case needs two
      // calls.
      if (multithreaded) CoUninitialize();
    }).join();
    EXPECT_TRUE(revealed) << multithreaded << ": " << revealed.error().text();
    EXPECT_EQ(afterwards, multithreaded ? S_FALSE : S_OK) << multithreaded;
  }
}

TEST(AppTest, OnlyThePagesOwnAddressesAreTheirs) {
  // The origin is compared as text: the default port :443 and capital letters are refused, though
  // a browser would take them for the same origin. An address without a path stands for "/".
  const struct {
    const wchar_t* address;
    const char* path;  // empty when not the pages'
  } kCases[] = {
      {L"https://brindlex.localhost/index.html", "/index.html"},
      {L"https://brindlex.localhost/assets/a.js?x=1#y", "/assets/a.js"},
      {L"https://brindlex.localhost", "/"},
      {L"https://brindlex.localhost#top", "/"},
      {L"https://brindlex.localhost.example/", ""},
      {L"https://brindlex.localhost:443/", ""},
      {L"https://user@brindlex.localhost/", ""},
      {L"HTTPS://BRINDLEX.LOCALHOST/", ""},
      {L"brindlex.localhost/index.html", ""},
      {L"", ""},
  };
  for (const auto& c : kCases) {
    // The two functions must agree: the path is empty exactly when the address is not the pages'.
    EXPECT_EQ(IsPagesAddress(c.address), *c.path != '\0') << Narrow(c.address);
    EXPECT_EQ(PagesPath(c.address), c.path) << Narrow(c.address);
  }
}

// A process of the program, ended with the test.
class Started {
 public:
  Started(const std::wstring& program, const std::wstring& arguments) {
    // CreateProcessW may write into its command line, so it gets a buffer that may be changed.
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process_)) {
      // Only the process handle is kept. If the start fails, process_ stays zero, handle() is null
      // and the destructor has nothing to end.
      CloseHandle(process_.hThread);
    }
  }
  ~Started() {
    if (!process_.hProcess) return;
    TerminateProcess(process_.hProcess, 1);
    // TerminateProcess returns before the process has gone; the wait keeps it from overlapping
    // with what follows.
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hProcess);
  }
  HANDLE handle() const { return process_.hProcess; }
  // Its exit code, once it has ended by itself within a generous bound.
  std::optional<DWORD> Ended() const {
    DWORD code = 0;
    if (WaitForSingleObject(process_.hProcess, 60'000) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.hProcess, &code)) {
      return std::nullopt;
    }
    return code;
  }

 private:
  PROCESS_INFORMATION process_{};
};

// Brindlex.exe as a user meets it: it starts with its tray icon and its window, whose page's
// set_launch_at_login registers it in the Run key; started again, it hands over to the first,
// which shows its window again.
TEST(ProgramTest, BrindlexStartsRegistersForLoginAndHandsOverToItself) {
  const std::wstring program = ProgramFolder() + L"\\Brindlex.exe";
  ASSERT_NE(GetFileAttributesW(program.c_str()), INVALID_FILE_ATTRIBUTES);
  const std::string identifier(build_settings::kBundleId);
  const wchar_t* run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // Removed first, so that the value found later can only be the one that this run wrote.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, run, L"Brindlex");

  // What its page asks once it has loaded, and where its web view writes what the program did.
  wchar_t temporary[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring folder = std::wstring(temporary) + L"brindlex-program-test";
  const std::wstring journal_file = folder + L"\\journal.txt";
  CreateDirectoryW(folder.c_str(), nullptr);
  DeleteFileW(journal_file.c_str());
  // The process started below inherits both variables, as CreateProcessW is given no environment
  // of its own.
  SetEnvironmentVariableW(L"BRINDLEX_TEST_PAGE_CALLS",
                          LR"({"call":1,"command":"set_launch_at_login","args":{"on":true}})");
  SetEnvironmentVariableW(L"BRINDLEX_TEST_JOURNAL", journal_file.c_str());
  // Set up before the start, so that no write is missed; it signals when the journal appears and
  // when it grows.
  HANDLE written = FindFirstChangeNotificationW(
      folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE);
  ASSERT_NE(written, INVALID_HANDLE_VALUE);
  Started first(program, L"");
  // Cleared as soon as the first process has its copy, so that the second makes no call and leaves
  // the journal alone.
  SetEnvironmentVariableW(L"BRINDLEX_TEST_PAGE_CALLS", nullptr);
  SetEnvironmentVariableW(L"BRINDLEX_TEST_JOURNAL", nullptr);
  ASSERT_TRUE(first.handle());

  const std::string answer =
      R"(WebView.PostWebMessageAsJson {"call":1,"resolved":true,"value":true})";
  // Reads the whole file anew each time; while it does not exist the text is empty.
  const auto journal = [&] {
    std::ifstream in(std::filesystem::path(journal_file), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // The page has its answer only once the program has set itself up and loaded its window.
  while (journal().find(answer) == std::string::npos &&
         WaitForSingleObject(written, 60'000) == WAIT_OBJECT_0) {
    // Asks for the next change before the journal is read again, so that a write in between still
    // wakes the wait.
    FindNextChangeNotification(written);
  }
  FindCloseChangeNotification(written);
  const std::string said = journal();
  ASSERT_NE(said.find(answer), std::string::npos) << said;
  EXPECT_NE(said.find("WebView.Navigate https://brindlex.localhost/index.html\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("unexpected"), std::string::npos) << said;
  EXPECT_EQ(RunValue(L"Brindlex"), L"\"" + program + L"\" \"--hidden\"");
  // Taken out at once, so that the test leaves no program to start at the next login.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, run, L"Brindlex");

  // The windows belong to another process, so they are found by the class names that the host
  // derives from the identifier.
  const HWND host = FindWindowW(HostWindowClass(identifier).c_str(), nullptr);
  ASSERT_TRUE(host);
  NOTIFYICONDATAW icon{.cbSize = sizeof(NOTIFYICONDATAW), .hWnd = host, .uID = NotifyTray::kIconId};
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &icon)) << "no tray icon";
  const HWND window = FindWindowW(MainWindowClass(identifier).c_str(), L"Brindlex");
  ASSERT_TRUE(window);
  EXPECT_TRUE(IsWindowVisible(window));

  // Hidden here, so that a visible window at the end can only be the doing of the second start.
  ShowWindow(window, SW_HIDE);
  ASSERT_FALSE(IsWindowVisible(window));
  Started second(program, L"");
  // The second process must end by itself, with success, having handed over to the first.
  EXPECT_EQ(second.Ended(), DWORD(0));
  // The first has heard the second by the time it answers this.
  DWORD_PTR ignored = 0;
  ASSERT_TRUE(SendMessageTimeoutW(host, WM_NULL, 0, 0, SMTO_BLOCK, 60'000, &ignored));
  EXPECT_TRUE(IsWindowVisible(window));
}

}  // namespace
}  // namespace brindlex::host
