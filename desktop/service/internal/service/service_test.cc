/*
 * Plays the part of an app on the service's pipe: most tests call Start, connect an App, send a
 * method with raw JSON params and compare the answer as exact text, so key order and nulls count.
 * The fixture supplies a simulated clock, an account API with scripted answers, a controller that
 * records commands, and files and a firewall whose content the test sets. Time passes only through
 * the clock, so limits of minutes are tested at their exact edge. Tests of start-up prepare files
 * and firewall before Make, because the service settles its settings while it is being built.
 */
#include "desktop/service/internal/service/service.h"

#include "desktop/service/internal/service/testing/service_fixture.h"
#include "desktop/service/internal/store/state.h"

namespace brindlex::service {
namespace {

// A server as the account API sends it. `protocols` is a JSON array pasted in as it stands, and
// `beta` fills the flag that keeps a server out of what apps are shown.
std::string ServerJson(const std::string& id, const std::string& protocols, bool beta = false) {
  return fmt::format(
      R"({{"id":"{}","nasIdentifier":"{}","localizedTitles":{{"en":"Town {}"}},"isPremium":false,)"
      R"("isMarblequiver":{},"cluster":{{"countryISO":"DE","city":null,"supportedProtocols":{}}}}})",
      id, id, id, beta, protocols);
}

// The same server as an app gets it: the cluster is flattened and the English title becomes the
// name. `protocols` must be in the service's order, not the API's.
std::string Shown(const std::string& id, const std::string& protocols) {
  return fmt::format(R"({{"id":"{}","name":"Town {}","city":null,"country":"DE","premium":false,)"
                     R"("protocols":{},"latencyMs":null}})",
                     id, id, protocols);
}

TEST_F(ServiceTest, ServesThePipeOnlyOnceTheControllerHasAState) {
  // The controller's Run now waits on may_start, so no state has been published when the client
  // comes.
  Start(/*ready=*/false);
  // A client may find the pipe but get no answer, or on Windows not find it yet.
  std::string hello;
  // Hear blocks until the hello is answered, and the answer needs this test to release the
  // controller, so the client has a thread of its own.
  Thread early([&] {
    App app(Dial());
    app.Say(R"({"id":0,"method":"hello","params":{"protocol":1}})");
    hello = app.Hear();
  });
  // A simulated minute shows that no timeout answers in place of the first state.
  clock_.Advance(1min);
  EXPECT_EQ(hello, "");
  controller_->may_start().Set();
  early.Join();

  EXPECT_EQ(hello,
            R"({"id":0,"result":{"tunnels":false,"protocol":1,"version":"0.1.8","state":)"
            R"({"phase":"disconnected","server":null,"protocol":null,"connectedAt":null,)"
            R"("publicIp":null,"stats":{"rxBytes":0,"txBytes":0,"rxRate":0,"txRate":0},)"
            R"("error":null},"settings":{"protocol":"auto","killSwitch":"off","allowLan":false,)"
            R"("autoConnect":false},"account":null}})");
  // Nobody is signed in, so nothing was asked of the account API.
  EXPECT_EQ(api_.calls(), std::vector<std::string>{});
}

TEST_F(ServiceTest, HelloWaitsAtMostThreeSecondsForTheAccount) {
  SignedInBefore();
  Event asked;
  // The read hangs for a simulated hour, far longer than hello may wait, but still ends early when
  // its context does.
  api_.Set("GET /account", [&](const Context& ctx, const http::Request&) -> Result<http::Response> {
    asked.Set();
    RETURN_IF_ERROR(clock_.Sleep(ctx, 1h));
    return FakeAccountApi::Ok(AccountJson("acc-1"));
  });
  Start();
  // From here on a read of the account is under way, with nothing cached from it.
  asked.Wait();

  std::string hello;
  Thread greeting([&] { Connect(&hello); });
  // The clock may move only once hello has set its timer. Advancing earlier would leave a timer
  // that starts afterwards and never fires, and Join would hang.
  clock_.WaitForTimer(3s);
  clock_.Advance(3s);
  greeting.Join();
  // The greeting still succeeds when the wait runs out; it just names no account.
  EXPECT_TRUE(hello.ends_with(R"("account":null}})")) << hello;
}

TEST_F(ServiceTest, ReadsParamsByOneRule) {
  Start();
  App app = Connect();
  // Each case is a method, a space and its params. Null counts as no params, a wrong type is "bad
  // params", key names match in any case, and a method that takes no params ignores what it is
  // given.
  const std::pair<std::string, std::string> cases[] = {
      {R"(connection.connect)", R"("error":{"code":"internal","message":"serverId is missing"})"},
      {R"(connection.connect null)",
       R"("error":{"code":"internal","message":"serverId is missing"})"},
      {R"(connection.connect "fra-1")", R"("error":{"code":"internal","message":"bad params"})"},
      {R"(connection.connect {"serverId":7})",
       R"("error":{"code":"internal","message":"bad params"})"},
      {R"(connection.connect {"serverId":"fra-1","protocol":"VLESS"})",
       R"("error":{"code":"unsupported","message":"unknown protocol"})"},
      {R"(connection.connect {"SERVERID":"fra-1"})", R"("result":{})"},
      {R"(connection.connect {"serverId":"auto","protocol":"brindlewg"})", R"("result":{})"},
      {R"(connection.disconnect "not a record")", R"("result":{})"},
      {R"(settings.set {"killSwitch":"sometimes"})",
       R"("error":{"code":"internal","message":"settings: killSwitch \"sometimes\""})"},
      {R"(state.get [1,2])", R"("result":{"phase":"disconnected","server":null,)"
                             R"("protocol":null,"connectedAt":null,"publicIp":null,)"
                             R"("stats":{"rxBytes":0,"txBytes":0,"rxRate":0,"txRate":0},)"
                             R"("error":null})"},
  };
  for (const auto& [request, answer] : cases) {
    // Only the first space cuts, so params may hold spaces: `connection.disconnect "not a record"`
    // gives the method and `"not a record"`. Without a space the params are empty.
    const auto cut = Cut(request, " ");
    EXPECT_EQ(app.Ask(cut ? cut->first : request, cut ? cut->second : ""), answer) << request;
  }
  // The five refused connects never got as far as the controller. The blank at the end of "connect
  // fra-1 " stands before an empty protocol, the one of a request that names none.
  EXPECT_EQ(controller_->commands(),
            (std::vector<std::string>{"connect fra-1 ", "connect auto brindlewg", "disconnect"}));
}

TEST_F(ServiceTest, ChangedSettingsReachEveryClientBeforeTheAnswer) {
  Start();
  App asker = Connect();
  App other = Connect();

  const std::string unchanged = R"("result":{"protocol":"auto","killSwitch":"off",)"
                                R"("allowLan":false,"autoConnect":false})";
  // Without params the patch is empty, the merged settings equal the old ones, and nothing is
  // saved or announced.
  EXPECT_EQ(asker.Ask("settings.set"), unchanged);
  EXPECT_EQ(asker.Ask("settings.get", "[]"), unchanged);

  const std::string settings =
      R"({"protocol":"vless","killSwitch":"on","allowLan":false,"autoConnect":false})";
  EXPECT_EQ(asker.Ask("settings.set", R"({"protocol":"vless","killswitch":"on"})"),
            R"("result":)" + settings);
  // Exactly one event, already heard when the answer came: the unchanged set before it sent none.
  EXPECT_EQ(asker.events("settings"),
            std::vector<std::string>{R"({"event":"settings","data":)" + settings + "}"});
  // This client asked for nothing and is told all the same.
  EXPECT_EQ(other.Event("settings"), settings);
  EXPECT_EQ(store_->Settings().kill_switch, proto::kKillSwitchOn);
}

TEST_F(ServiceTest, KeepsTheServerListForAQuarterOfAnHour) {
  std::string list = fmt::format("[{},{},{},{}]", ServerJson("fra-1", R"(["vless","wireguard"])"),
                                 ServerJson("beta-1", R"(["wireguard"])", /*beta=*/true),
                                 ServerJson("odd-1", R"(["carrier-pigeon"])"),
                                 ServerJson("ams-1", R"(["brindlewg"])"));
  // `list` is captured by reference, so assigning to it later changes what the API answers.
  api_.Set("GET /servers", [&](const Context&, const http::Request&) -> Result<http::Response> {
    return FakeAccountApi::Ok(list);
  });
  Start();
  App app = Connect();

  // Two of the four are shown: beta-1 is held back by its flag, although its protocol is known,
  // and odd-1 has no protocol that the service knows. The protocols of fra-1 also change places.
  const std::string shown =
      fmt::format(R"("result":{{"servers":[{},{}]}})", Shown("fra-1", R"(["wireguard","vless"])"),
                  Shown("ams-1", R"(["brindlewg"])"));
  EXPECT_EQ(app.Ask("servers.list"), shown);
  // The event's data is the answer's result; `"result":` is 9 characters long.
  EXPECT_EQ(app.Event("servers"), shown.substr(9, shown.size() - 9));
  EXPECT_EQ(app.Ask("servers.list", R"({"refresh":false})"), shown);
  EXPECT_EQ(api_.Count("GET /servers"), 1);

  // The same list again is no news; the controller still sees all four.
  EXPECT_EQ(app.Ask("servers.list", R"({"refresh":true})"), shown);
  // The controller gets the unfiltered list, from the cache: the two fetches counted below are the
  // first one and the refresh.
  EXPECT_EQ(Must(service_->Servers({}, false)).size(), 4u);
  EXPECT_EQ(api_.Count("GET /servers"), 2);

  // The list was fetched at the refresh, so at exactly 15 minutes it already counts as old and is
  // fetched again.
  clock_.Advance(15min);
  list = "[]";
  EXPECT_EQ(app.Ask("servers.list"), R"("result":{"servers":[]})");
  EXPECT_EQ(app.Event("servers"), R"({"servers":[]})");
  // Had the refresh with the same list been announced, an event would be left over here.
  EXPECT_EQ(app.events("servers"), std::vector<std::string>{});

  // A failed fetch serves what is cached, unless a refresh was asked for.
  api_.Set("GET /servers", [](const Context&, const http::Request&) -> Result<http::Response> {
    // The cause marks the failure as one of transport, which apps see as backend_unreachable.
    return Error("connection refused").Because(http::kErrTransport);
  });
  clock_.Advance(15min);
  EXPECT_EQ(app.Ask("servers.list"), R"("result":{"servers":[]})");
  EXPECT_EQ(app.Ask("servers.list", R"({"refresh":true})"),
            R"("error":{"code":"backend_unreachable","message":"the backend cannot be reached"})");
}

TEST_F(ServiceTest, ServersWithoutAKnownProtocolAreShownWithAnEmptyList) {
  Start();
  App app = Connect();
  // The published server names no protocols; apps must still get an array, not null or a missing
  // key.
  controller_->Publish({.phase = proto::kPhaseConnecting,
                        .server = proto::Server{.id = "odd-1", .name = "Odd", .country = "DE"}});
  EXPECT_TRUE(Contains(app.Event("state"), R"("protocols":[])"));
}

TEST_F(ServiceTest, AccountConnectionsKeptFromTheOtherSideOfTheTunnelAreLetGo) {
  Start();
  // Resets are counted from here, so that those made during the start do not matter.
  const int before = http_->resets();
  // As the tunnel comes up and again as it goes, not while it stays.
  const struct {
    proto::Phase phase;
    int closes;
  } steps[] = {
      {proto::kPhaseConnecting, 0},    {proto::kPhaseConnected, 1},    {proto::kPhaseConnected, 1},
      {proto::kPhaseDisconnecting, 2}, {proto::kPhaseDisconnected, 2}, {proto::kPhaseConnected, 3},
      {proto::kPhaseReconnecting, 4},  {proto::kPhaseReconnecting, 4},
  };
  // `closes` is a running total that grows only when the phase enters or leaves connected. From
  // connected to reconnecting it goes from 3 to 4, and a second reconnecting leaves it at 4.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.phase.String());
    controller_->Publish({.phase = step.phase});
    EXPECT_EQ(http_->resets() - before, step.closes);
  }
}

// The settings file that a start finds, and the firewall it finds, decide the kill switch.
TEST_F(ServiceTest, SettingsThatCannotBeTrustedAreStartedAgainWithTheFirewall) {
  const std::string state = os::JoinPath(kFolder, "state.json");
  const std::string copy = os::JoinPath(kFolder, "state.last.json");
  store::State on;
  on.settings.kill_switch = proto::kKillSwitchOn;
  store::State always;
  always.settings.kill_switch = proto::kKillSwitchAlways;
  const Result<platform::FirewallStatus> persistent = platform::FirewallStatus{.persistent = true};
  const Result<platform::FirewallStatus> plain = platform::FirewallStatus{};
  const Result<platform::FirewallStatus> unreadable = Error("no engine");

  // `kill_switch` is the setting expected after the start, and `asks` whether the firewall is
  // read. A good state.json is taken at its word. Otherwise a persistent firewall means "always",
  // and so does an unreadable one when the file is damaged. The copy starts without an error only
  // where the firewall agrees with it: "on" with a persistent firewall becomes "always" and is
  // reported.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;
    Result<platform::FirewallStatus> firewall;
    std::string kill_switch;
    bool start_error;
    bool asks;
  } cases[] = {
      {"good file", {{state, store::EncodeState(on)}}, unreadable, "on", false, false},
      {"damaged, persistent", {{state, "{"}}, persistent, "always", true, true},
      {"damaged, unreadable", {{state, "{"}}, unreadable, "always", true, true},
      {"damaged, plain", {{state, "{"}}, plain, "on", true, true},
      {"copy says on, persistent",
       {{copy, store::EncodeState(on)}},
       persistent,
       "always",
       true,
       true},
      {"copy says always, persistent",
       {{copy, store::EncodeState(always)}},
       persistent,
       "always",
       false,
       true},
      {"copy says on, plain", {{copy, store::EncodeState(on)}}, plain, "on", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_.Remove(state).IgnoreError();
    files_.Remove(copy).IgnoreError();
    for (const auto& [path, content] : c.files) files_.PutFile(path, content);
    // The store of the previous case must go, or its settings would be used in place of this
    // case's files.
    store_.reset();
    platform_.SetFirewall(c.firewall);
    const int reads = platform_.firewall_reads();
    Make();

    EXPECT_EQ(platform_.firewall_reads() - reads, c.asks ? 1 : 0);
    EXPECT_EQ(store_->Settings().kill_switch.String(), c.kill_switch);
    const std::optional<proto::Error>& start_error = controller_->options().start_error;
    ASSERT_EQ(start_error.has_value(), c.start_error);
    if (start_error) {
      EXPECT_EQ(start_error->code, "settings_damaged");
      EXPECT_EQ(start_error->message,
                "the settings could not be read and were started again; the kill switch is \"" +
                    c.kill_switch + "\"");
    }
    if (c.asks && !c.start_error) {
      EXPECT_FALSE(store_->Unconfirmed());
    }
    // Every case here is decided during the start, even "damaged, unreadable", which takes
    // "always" at once, so nothing is left for the controller to settle.
    EXPECT_FALSE(controller_->options().settle);
    // The service points to the store, so it has to end before the next round resets the store.
    service_.reset();
  }
}

TEST_F(ServiceTest, SettlesUnconfirmedSettingsWhenTheFirewallFirstAnswers) {
  store::State on;
  on.settings.kill_switch = proto::kKillSwitchOn;
  const std::string copy = os::JoinPath(kFolder, "state.last.json");
  files_.PutFile(copy, store::EncodeState(on));
  // With only the copy and no word from the firewall, "on" is neither confirmed nor refuted. The
  // service starts without an error and hands the controller a `settle` to call later.
  platform_.SetFirewall(Error("no engine yet"));
  Make();
  EXPECT_EQ(controller_->options().start_error, std::nullopt);
  EXPECT_TRUE(log_.Has("the firewall could not be asked yet"));

  const auto settle = controller_->options().settle;
  ASSERT_TRUE(settle);
  // A persistent firewall contradicts "on", so the late answer has the same result as at a start:
  // "always", and an error to show.
  const std::optional<proto::Error> settled = settle({.persistent = true});
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->code, "settings_damaged");
  EXPECT_EQ(store_->Settings().kill_switch, proto::kKillSwitchAlways);

  // Once confirmed, a later answer changes nothing.
  ASSERT_OK(store_->UpdateSettings({.kill_switch = proto::kKillSwitchOff}));
  // Were the question still open, this answer would turn the user's "off" back into "always".
  EXPECT_EQ(settle({.persistent = true}), std::nullopt);
  EXPECT_EQ(store_->Settings().kill_switch, proto::kKillSwitchOff);
}

TEST_F(ServiceTest, ExportsABundleThatUsersCanRead) {
  files_.PutFile(os::JoinPath(kFolder, "service.log"), "time=1 msg=\"service: started\"\n");
  Start();
  App app = Connect();
  controller_->Publish({.phase = proto::kPhaseConnected,
                        .server = proto::Server{.id = "fra-1", .country = "DE"},
                        .protocol = "vless"});

  const std::string answer = app.Ask("diagnostics.export", "7");
  const std::string folder = os::JoinPath(kFolder, "diagnostics");
  // Written as JSON so that backslashes in a path are escaped as in the answer. The closing quote
  // is cut off below, as the bundle's file name follows the folder.
  const std::string quoted = json::Write(json::Value(folder));
  ASSERT_TRUE(answer.starts_with(R"("result":{"path":)" + quoted.substr(0, quoted.size() - 1)))
      << answer;
  EXPECT_EQ(files_.Find(folder)->security, os::Security::kPublic);
  const std::vector<std::string> bundles = Must(files_.List(folder));
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_TRUE(bundles[0].ends_with(".zip"));

  // Fails both the creating of files and whatever touches a ".part" path, so that no bundle can be
  // written.
  files_.SetFault([](std::string_view operation, const std::string& path) -> Result<> {
    if (operation == "create" || Contains(path, ".part")) return Error("disk full");
    return {};
  });
  EXPECT_TRUE(app.Ask("diagnostics.export")
                  .starts_with(R"("error":{"code":"internal","message":"diagnostics: )"));
}

class TimedServiceTest : public ServiceTest {
 protected:
  // The test below counts API calls as soon as Advance returns, and relies on the lockstep clock
  // for the service's loops to have caught up.
  TimedServiceTest() : ServiceTest(SimulatedClock::kLockstep) {}
};

TEST_F(TimedServiceTest, ReadsTheAccountAgainAsItAges) {
  SignedInBefore();
  api_.Set("GET /account", AccountJson("acc-1"));
  Start();
  // Returns the total since the start, not the reads within `passed`.
  const auto reads_after = [&](Duration passed) {
    clock_.Advance(passed);
    return api_.Count("GET /account");
  };
  EXPECT_EQ(reads_after(0s), 1);
  EXPECT_EQ(reads_after(29min), 1);
  EXPECT_EQ(reads_after(1min), 2);

  // With an app connected the age limit falls from 30 minutes to 5. The last read was at minute
  // 30, so minute 34 brings none and minute 35 the third.
  App app = Connect();
  EXPECT_EQ(reads_after(4min), 2);
  EXPECT_EQ(reads_after(1min), 3);
}

TEST_F(ServiceTest, StopClosesEveryConnection) {
  Start();
  App app = Connect();
  Stop();
  // The news of who is signed in may come first.
  std::string heard = app.Hear();
  while (heard.starts_with(R"({"event":)")) heard = app.Hear();
  // Only events are skipped above, so any other line before the end of the pipe fails the test.
  EXPECT_EQ(heard, "EOF");
}

}  // namespace
}  // namespace brindlex::service
