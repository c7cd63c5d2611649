/*
 * Runs Shell against fake files, a fake desktop and a channel that records what the page is told,
 * and compares the messages as JSON text. The fixture's client never gets a link, so a request
 * that passes the shell's checks fails as service_unavailable, yet it is still numbered and
 * logged. Bridge events are fed straight into OnBridgeEvent. The payment test is the one that
 * needs real answers, so it brings its own client and a fake service.
 */
#include "app/src/shell.h"

#include <gtest/gtest.h>

#include "app/src/testing/fake_host.h"
#include "app/src/testing/fake_service.h"
#include "base/json.h"
#include "base/testing/simulated_clock.h"
#include "os/testing/fake_files.h"

namespace brindlex::app {
namespace {

constexpr std::string_view kConnected =
    R"({"phase":"connected","server":{"id":"de-1","name":"Berlin 1","city":"Berlin",)"
    R"("country":"DE","premium":false,"protocols":["wireguard"],"latencyMs":12.5},)"
    R"("protocol":"wireguard","stats":{"txBytes":2,"rxBytes":1,"rxRate":0.5,"txRate":0}})";

// Both results are read unchecked, so the text has to be JSON that ReadState accepts.
bridge::State StateOf(std::string_view text) { return *bridge::ReadState(*json::Parse(text)); }

bridge::Hello HelloWith(std::string_view state) {
  return {.version = "1.0",
          .tunnels = true,
          .state = StateOf(state),
          .settings = json::Object{{"killSwitch", "off"}},
          .account = nullptr};
}

class ShellTest : public testing::Test {
 protected:
  // Shell holds mutexes and cannot be moved; returning it works because it is built straight in
  // the caller's variable. It refers to members of the fixture, so it must not outlive the test.
  Shell MakeShell() {
    return Shell(clock_, files_, desktop_, client_, sink_,
                 {.last_server_file = os::JoinPath(os::JoinPath("root", "roaming"), "last-server"),
                  .payment = {.checkout = "pay.example", .portal = "billing.example"}},
                 [this] { ++refreshes_; });
  }

  SimulatedClock clock_;
  os::FakeFiles files_;
  FakeDesktop desktop_;
  std::vector<std::string> log_;
  bridge::LogSink sink_ = [this](Level, std::string_view target, std::string_view message) {
    log_.push_back(fmt::format("{} {}", target, message));
  };
  bridge::PipeClient client_{clock_, sink_};
  std::shared_ptr<RecordingChannel> page_ = std::make_shared<RecordingChannel>();
  int refreshes_ = 0;
};

TEST_F(ShellTest, WritesThePageStateInNameOrderWithNulls) {
  EXPECT_EQ(json::Write(StateMessage(StateOf(kConnected))),
            R"({"kind":"event","event":"state","data":{"connectedAt":null,"error":null,)"
            R"("phase":"connected","protocol":"wireguard","publicIp":null,"server":{"city":)"
            R"("Berlin","country":"DE","id":"de-1","latencyMs":12.5,"name":"Berlin 1",)"
            R"("premium":false,"protocols":["wireguard"]},"stats":{"rxBytes":1,"rxRate":0.5,)"
            R"("txBytes":2,"txRate":0}}})");
}

TEST_F(ShellTest, ASubscriptionHearsTheLinkAWaitingFailureVisibilityAndAnUpdate) {
  Shell shell = MakeShell();
  // With no page yet, these three calls only fill the record: the incompatible flag, one waiting
  // failure and the update flag. Subscribe then tells them in its own order.
  shell.OnBridgeEvent(bridge::LinkStatus(bridge::LinkIncompatible{}));
  shell.ReportTrayFailure("no_network");
  shell.SetUpdateReady(true);
  shell.Subscribe(page_);
  EXPECT_EQ(page_->Take(),
            (std::vector<std::string>{R"({"kind":"link","link":{"status":"incompatible"}})",
                                      R"({"kind":"failed","code":"no_network"})",
                                      R"({"kind":"visible","visible":false})",
                                      R"({"kind":"update","ready":true})"}));

  // A second page replaces the first, and the failure was told once.
  const auto second = std::make_shared<RecordingChannel>();
  shell.Subscribe(second);
  shell.OnBridgeEvent(bridge::LinkStatus(bridge::LinkDown{}));
  // Three messages come from the subscription, link, visible and update, and one from the link
  // going down. A failure told again would make five.
  EXPECT_EQ(second->Take().size(), 4u);
  EXPECT_TRUE(page_->Take().empty());
}

TEST_F(ShellTest, TellsThePageOfChangesAndOfRepeatsOnlyWhileItIsSeen) {
  Shell shell = MakeShell();
  shell.Subscribe(page_);
  page_->Take();

  shell.OnBridgeEvent(bridge::StateEvent{StateOf(kConnected)});
  shell.OnBridgeEvent(bridge::TopicEvent{"settings", 1});
  EXPECT_TRUE(page_->Take().empty()) << "nothing is told without a hello";

  shell.OnBridgeEvent(bridge::LinkStatus(bridge::LinkUp{HelloWith(kConnected)}));
  EXPECT_TRUE(page_->Take().at(0).starts_with(
      R"({"kind":"link","link":{"hello":{"account":null,"settings":{"killSwitch":"off"},"state")"));
  // The hello itself refreshed the tray, so the count starts again here to show that a repeated
  // state does not.
  refreshes_ = 0;
  shell.OnBridgeEvent(bridge::StateEvent{StateOf(kConnected)});
  EXPECT_TRUE(page_->Take().empty()) << "the same state, unseen";
  EXPECT_EQ(refreshes_, 0);

  shell.SetWindowReady(true);
  shell.SetWindowReady(true);
  EXPECT_EQ(page_->Take().size(), 2u) << "visible, then the state, once";
  shell.OnBridgeEvent(bridge::StateEvent{StateOf(kConnected)});
  shell.OnBridgeEvent(bridge::StateEvent{StateOf(kConnected)});
  EXPECT_EQ(page_->Take().size(), 2u) << "the same state twice, seen";

  shell.OnBridgeEvent(bridge::TopicEvent{"account", json::Object{{"email", "a@example.com"}}});
  EXPECT_EQ(page_->Take(),
            std::vector<std::string>{
                R"({"kind":"event","event":"account","data":{"email":"a@example.com"}})"});
  // The hello came with a null account, so this shows that the topic was written into the record
  // and not only passed on.
  EXPECT_FALSE(shell.Snapshot().hello->account.is_null());
}

TEST_F(ShellTest, RefusesWhatIsNotAMethodOfTheProtocolButSpendsItsId) {
  Shell shell = MakeShell();
  const struct {
    std::string_view method;
    json::Value params;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {"hello", json::Object{}, "not_allowed", "not a method of the protocol"},
      {"State.get", json::Object{}, "not_allowed", "not a method of the protocol"},
      {"state.get", json::Array{}, "not_allowed", "params must be an object"},
      {"settings.set", "text", "not_allowed", "params must be an object"},
      {"state.get", nullptr, "service_unavailable", "not connected to the service"},
      {"settings.get", json::Object{}, "service_unavailable", "not connected to the service"},
  };
  // The first four cases are stopped by the shell. The last two pass its checks, and their error
  // comes from the client, which has no link.
  for (const auto& c : cases) {
    const bridge::Answer answer =
        shell.ServiceRequest(std::string(c.method), c.params, json::Value(0));
    ASSERT_FALSE(answer) << c.method;
    EXPECT_EQ(answer.error(), bridge::NewWireError(std::string(c.code), std::string(c.message)));
  }
  // Six requests took ids 1 to 6, the four refused ones included, so the next is 7.
  EXPECT_EQ(client_.NextId(), 7u);
}

TEST_F(ShellTest, CountsAClickThatIsNoTimeAsNow) {
  Shell shell = MakeShell();
  clock_.SetWall(*ParseRfc3339("2026-12-21T13:05:07Z"));
  const int64_t now = UnixMillis(clock_.WallNow());
  // A click 250 ms ago gives 250. The one 5000 ms ahead is a valid time but is cut to 0. 1e300
  // lies past the 64-bit range, -1.2e13 is 355526400000 ms before 1601 and "soon" is no number, so
  // these three count as now.
  const struct {
    json::Value clicked;
    int64_t elapsed;
  } cases[] = {{json::Value(now - 250), 250},
               {json::Value(now + 5000), 0},
               {json::Value(1e300), 0},
               {json::Value(-1.2e13), 0},
               {json::Value("soon"), 0}};
  for (const auto& c : cases) {
    log_.clear();
    (void)shell.ServiceRequest("state.get", nullptr, c.clicked);
    ASSERT_FALSE(log_.empty());
    EXPECT_TRUE(log_.front().ends_with(fmt::format(" {} ms after the click", c.elapsed)))
        << log_.front();
  }
}

TEST_F(ShellTest, RemembersANewServerForTheNextStart) {
  Shell shell = MakeShell();
  // Makes de-1 the server on show, so choosing it again below is not remembered.
  shell.OnBridgeEvent(bridge::LinkStatus(bridge::LinkUp{HelloWith(kConnected)}));
  const struct {
    json::Value params;
    std::optional<std::string> remembered;
  } cases[] = {
      {nullptr, std::nullopt},
      {json::Object{{"serverId", "de-1"}}, std::nullopt},  // shown already
      {json::Object{{"serverId", 7}}, std::nullopt},
      {json::Object{{"serverId", "fr-2"}}, "fr-2"},
  };
  // The cases share one shell and run in order, and fr-2 comes last because it would stay
  // remembered for a case after it. No request here gets through, as the client has no link, and
  // the server is kept all the same.
  for (const auto& c : cases) {
    (void)shell.ServiceRequest("connection.connect", c.params, json::Value(0));
    const std::optional<os::FakeFiles::Entry> file =
        files_.Find(os::JoinPath(os::JoinPath("root", "roaming"), "last-server"));
    EXPECT_EQ(file ? std::optional(file->content) : std::nullopt, c.remembered);
    EXPECT_EQ(shell.last_server(), c.remembered);
  }
  EXPECT_EQ(shell.Snapshot().changes, 0u) << "every change ended, failed ones too";
}

TEST_F(ShellTest, OpensOnlyThePaymentPagesOfOurHosts) {
  // PAY.example:443 passes because the host is lowered and 443 is the port of https. The refused
  // ones differ in scheme, port, credentials or host, the longer host included, or do not parse at
  // all.
  const struct {
    std::string_view url;
    std::string_view host;
    bool ours;
  } cases[] = {
      {"https://pay.example/session/1", "pay.example", true},
      {"https://PAY.example:443/s", "pay.example", true},
      {"http://pay.example/s", "pay.example", false},
      {"https://pay.example:8443/s", "pay.example", false},
      {"https://user:pw@pay.example/s", "pay.example", false},
      {"https://billing.example/s", "pay.example", false},
      {"https://pay.example.evil.example/s", "pay.example", false},
      {"not a url", "pay.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPaymentPage(c.url, c.host), c.ours) << c.url;
}

TEST_F(ShellTest, APaymentAnswerOpensTheBrowserAndNotThePage) {
  // The service runs on the system's clock, and so must the requests' deadlines.
  bridge::PipeClient client(Clock::System(), sink_);
  Shell shell(Clock::System(), files_, desktop_, client, sink_,
              {.payment = {.checkout = "pay.example", .portal = "billing.example"}}, [] {});
  // The handler below captures this by reference, so it answers with whatever the test last put
  // here. It is changed only between requests.
  std::string portal = R"({"result":{"url":"https://billing.example/p"}})";
  FakeService service(
      client, shell,
      [&](const std::string& method, const json::Value&) -> std::string {
        if (method == "billing.checkout") return R"({"result":{"url":"https://pay.example/c"}})";
        if (method == "diagnostics.export") return R"({"result":{"path":"C:\\x\\brindlex-1.zip"}})";
        return portal;
      },
      std::string(kConnected));
  ASSERT_TRUE(service.Up());

  const bridge::Answer checkout = shell.ServiceRequest("billing.checkout", nullptr, 0);
  ASSERT_TRUE(checkout) << checkout.error().code << " " << checkout.error().message;
  EXPECT_EQ(json::Write(*checkout), "{}");
  EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://pay.example/c"});

  // This host is allowed for the checkout only, so the portal refuses it.
  portal = R"({"result":{"url":"https://pay.example/c"}})";
  EXPECT_EQ(shell.ServiceRequest("billing.portal", nullptr, 0).error().code, "billing_unavailable");
  desktop_.open_result = Error("no browser");
  // The address is a good one again, so the error can only come from the browser.
  portal = R"({"result":{"url":"https://billing.example/p"}})";
  EXPECT_EQ(shell.ServiceRequest("billing.portal", nullptr, 0).error(),
            bridge::NewWireError("internal", "no browser"));

  ASSERT_TRUE(shell.ServiceRequest("diagnostics.export", nullptr, 0));
  // The two backslashes in the service's raw string are JSON's escape for one, so the path holds
  // single ones, as this literal does too.
  EXPECT_EQ(shell.diagnostics_path(), "C:\\x\\brindlex-1.zip");
}

}  // namespace
}  // namespace brindlex::app
