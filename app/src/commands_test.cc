/*
 * Tests the free rules on plain values and fake files, then the commands through the same Invoke
 * call that a page's request takes. The CommandsTest fixture wires a Commands to fakes of the
 * desktop, launch setting, files and transport, and its Call helper turns each answer into one
 * string that a table can compare. Cases in a table share one fixture, so what an earlier call
 * changed is still there for the later ones.
 */
#include "app/src/commands.h"

#include <gtest/gtest.h>

#include "app/src/testing/fake_host.h"
#include "base/http/testing/fake_transport.h"
#include "base/json.h"
#include "base/testing/simulated_clock.h"
#include "os/testing/fake_files.h"

namespace brindlex::app {
namespace {

TEST(CommandRulesTest, OpensTheWindowAtStartUnlessStartedAtLogin) {
  const struct {
    std::vector<std::string> arguments;
    bool shown;
  } cases[] = {
      {{}, true},
      {{"--hidden"}, false},
      {{"--hidden", "--updated"}, true},
      {{"--updated", "--hidden"}, true},
      {{"--Hidden"}, true},
      {{"--hidden=1"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowWindowAtStart(c.arguments), c.shown);
}

TEST(CommandRulesTest, OpensOnlyThePrivacyAndTermsPages) {
  EXPECT_EQ(PageAddress("privacy", "https://w.example"), "https://w.example/en/privacy/");
  EXPECT_EQ(PageAddress("terms", "https://w.example"), "https://w.example/en/terms-of-use/");
  // Names are compared exactly, so a capital letter is enough to make the page unknown.
  EXPECT_FALSE(PageAddress("Privacy", "https://w.example"));
  EXPECT_FALSE(PageAddress("faq", "https://w.example"));
}

TEST(CommandRulesTest, RevealsOnlyABundleInTheServicesDiagnosticsFolder) {
  const bool windows = os::PathSeparators().front() == '\\';
  const std::string data = windows ? R"(C:\ProgramData)" : "/var/lib";
  const std::string service = os::JoinPath(data, "Brindlex");
  const std::string folder = os::JoinPath(service, "diagnostics");
  const auto in = [&](std::string_view name) { return os::JoinPath(folder, name); };

  os::FakeFiles files;
  // Makes the chain of folders and the one good bundle; the comparison marks everything but the
  // bundle as a folder.
  for (const std::string& made : {data, service, folder, in("brindlex-ok.zip")}) {
    files.Put(made, {.info = {.folder = made != in("brindlex-ok.zip")}});
  }
  // Each entry from here on breaks one rule and keeps the others: a folder, a link, a space in the
  // name, a letter outside ASCII, a wrong prefix, and a good name in the wrong folder. A case that
  // wrongly passes therefore points at the check that let it through.
  files.Put(in("brindlex-dir.zip"), {.info = {.folder = true}});
  files.Put(in("brindlex-link.zip"), {.info = {.link = true}});
  files.Put(in("brindlex-a b.zip"), {});
  files.Put(in("brindlex-\xc3\xa9.zip"), {});
  files.Put(in("report.zip"), {});
  files.Put(os::JoinPath(data, "brindlex-ok.zip"), {});

  const struct {
    std::optional<std::string> path;
    bool revealed;
  } cases[] = {
      {in("brindlex-ok.zip"), true},
      {std::nullopt, false},
      {os::JoinPath(data, "brindlex-ok.zip"), false},
      {in("brindlex-dir.zip"), false},
      {in("brindlex-link.zip"), false},
      {in("brindlex-a b.zip"), false},
      {in("brindlex-\xc3\xa9.zip"), false},
      {in("report.zip"), false},
      {in("brindlex-missing.zip"), false},
      {windows ? R"(\\?\C:\ProgramData\Brindlex\diagnostics\brindlex-ok.zip)"
               : "//var/lib/Brindlex/diagnostics/brindlex-ok.zip",
       false},
  };
  for (const auto& c : cases) {
    const auto found = DiagnosticsBundle(files, c.path, data);
    EXPECT_EQ(found.has_value(), c.revealed) << c.path.value_or("none");
    if (!found) {
      EXPECT_EQ(found.error(), bridge::NewWireError("internal", "no report"));
    }
  }

  // A diagnostics folder that is a link makes every bundle in it suspect.
  files.Put(folder, {.info = {.folder = true, .link = true}});
  // The same path was accepted in the table above, so only the changed folder entry can cause this
  // refusal. The entry is still marked as a folder, which leaves the link test to decide.
  EXPECT_FALSE(DiagnosticsBundle(files, in("brindlex-ok.zip"), data));
}

// Separates what was asked from what the system kept: Enable reports success in either case but
// stores the value of keeps, and IsEnabled reads back what was stored.
class FakeLaunch final : public host::LaunchAtLogin {
 public:
  Result<bool> IsEnabled() override { return kept; }
  Result<> Enable() override {
    kept = keeps;
    return {};
  }
  Result<> Disable() override {
    kept = false;
    return {};
  }
  bool kept = false;
  bool keeps = true;
};

// Updates needs an installer to be built. This one fails when called, while install_update is
// expected to answer that there is no update.
class NoInstaller final : public Installer {
 public:
  Result<> Install(const Release&, Bytes, const std::function<void()>&) override {
    return Error("no installer here");
  }
};

// The order of the members matters. Commands holds references to the others, so it is declared
// last: it is built after them and destroyed first, and its destructor waits for running tasks
// while the shell and the updater still exist.
class CommandsTest : public testing::Test {
 protected:
  // Calls as the pages do, and waits for the answer: "ok " or "no " and its JSON.
  std::string Call(std::string command, json::Value arguments = json::Object{},
                   std::string window = "main", std::string origin = "https://pages.example") {
    // Room for one answer is needed because many commands settle inside Invoke, before this thread
    // gets to Receive. Tasks settle from another thread, and Receive then waits for them, which
    // also keeps the captured reference valid.
    Channel<std::string> answer(1);
    const bool handled =
        commands_.Invoke({.command = std::move(command),
                          .arguments = std::move(arguments),
                          .window = std::move(window),
                          .origin = std::move(origin),
                          .channel = channel_},
                         [&answer](tl::expected<json::Value, json::Value> settled) {
                           answer.TrySend((settled ? "ok " : "no ") +
                                          json::Write(settled ? *settled : settled.error()));
                         });
    // Settle was not called in this case, so waiting for an answer would have nothing to wait for.
    if (!handled) return "not handled";
    return answer.Receive().value_or("never settled");
  }

  SimulatedClock clock_;
  FakeDesktop desktop_;
  FakeLaunch launch_;
  os::FakeFiles files_;
  const bridge::LogSink quiet_ = [](Level, std::string_view, std::string_view) {};
  bridge::PipeClient client_{clock_, quiet_};
  Shell shell_{clock_, files_, desktop_, client_, quiet_, {}, [] {}};
  MainWindow window_{clock_, desktop_, shell_, quiet_};
  http::FakeTransport transport_;
  NoInstaller installer_;
  Updates updates_{clock_, shell_, transport_, installer_, quiet_, std::nullopt, [](bool) {}};
  std::shared_ptr<RecordingChannel> page_ = std::make_shared<RecordingChannel>();
  // The same object as page_, under the type that PageCall takes; page_ keeps Take within reach of
  // the tests.
  std::shared_ptr<host::PageChannel> channel_ = page_;
  Commands commands_{{.desktop = desktop_,
                      .launch = launch_,
                      .files = files_,
                      .shell = shell_,
                      .window = window_,
                      .updates = updates_,
                      .web_site = "https://www.example",
                      .pages_origin = "https://pages.example",
                      .program_data = "root"}};
};

TEST_F(CommandsTest, EachCommandAnswersThePage) {
  // The window has to exist before the window_ready case, which looks it up by its label and is
  // rejected when there is none.
  window_.Show();
  const struct {
    std::string command;
    json::Value arguments;
    std::string_view answer;
  } cases[] = {
      {"subscribe", json::Object{}, "ok null"},
      {"service_request",
       json::Object{{"method", "state.get"}, {"params", nullptr}, {"clicked", 1}},
       R"(no {"code":"service_unavailable","message":"not connected to the service"})"},
      {"service_request", json::Object{{"method", "state.get"}, {"clicked", 1}},
       R"(no "invalid args `params` for command `service_request`")"},
      {"open_page", json::Object{{"page", "terms"}}, "ok null"},
      {"open_page", json::Object{{"page", "Privacy"}},
       R"(no "invalid args `page` for command `open_page`")"},
      {"show_diagnostics", json::Object{}, R"(no {"code":"internal","message":"no report"})"},
      {"get_launch_at_login", json::Object{}, "ok false"},
      {"set_launch_at_login", json::Object{{"on", true}}, "ok true"},
      {"set_launch_at_login", json::Object{{"on", "yes"}},
       R"(no "invalid args `on` for command `set_launch_at_login`")"},
      {"window_ready", json::Object{}, "ok null"},
      {"check_update", json::Object{}, R"(ok "off")"},
      {"install_update", json::Object{}, R"(no {"code":"not_allowed","message":"no update"})"},
  };
  // The order of the cases counts: subscribe comes first so that the page hears later changes, and
  // the launch setting is read as false before it is switched on.
  for (const auto& c : cases) EXPECT_EQ(Call(c.command, c.arguments), c.answer) << c.command;
  // One address only: the refused Privacy case must not have opened anything.
  EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://www.example/en/terms-of-use/"});
  EXPECT_TRUE(shell_.window_visible());

  // The page heard what it subscribed to, in order.
  const std::vector<std::string> messages = page_->Take();
  // The page is told visible false and later true, although Show ran before it subscribed.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"({"kind":"link","link":{"status":"down"}})");
  EXPECT_EQ(messages[1], R"({"kind":"visible","visible":false})");
  EXPECT_EQ(messages[2], R"({"kind":"visible","visible":true})");
}

TEST_F(CommandsTest, ASystemThatDoesNotKeepTheRegistrationAnswersFalse) {
  // Enable then succeeds but stores false. The command reads the setting again instead of echoing
  // the request, so the page gets false without an error.
  launch_.keeps = false;
  EXPECT_EQ(Call("set_launch_at_login", json::Object{{"on", true}}), "ok false");
}

TEST_F(CommandsTest, RefusesOtherCommandsAndOtherCallers) {
  EXPECT_EQ(Call("plugin:window|close"), "not handled");
  EXPECT_EQ(Call("hello"), "not handled");
  // Each of these two calls gets one thing wrong, first the window label and then the origin, to
  // show that either is enough for a refusal.
  EXPECT_EQ(Call("subscribe", json::Object{}, "other"), R"(no "command subscribe not allowed")");
  EXPECT_EQ(Call("subscribe", json::Object{}, "main", "https://evil.example"),
            R"(no "command subscribe not allowed")");
  EXPECT_TRUE(IsGrantedCommand("plugin:window|start_dragging"));
  EXPECT_FALSE(IsGrantedCommand("plugin:window|close"));
  // The refused subscribe calls must not have reached the shell, or the channel would have
  // recorded messages.
  EXPECT_TRUE(page_->Take().empty());
}

}  // namespace
}  // namespace brindlex::app
