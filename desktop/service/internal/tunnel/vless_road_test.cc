#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/testing/harness.h"
#include "desktop/service/internal/tunnel/testing/vless_fakes.h"
#include "desktop/service/internal/tunnel/vless_road.h"

namespace brindlex::tunnel {
namespace {

// The account API's answers, each changed as the test says before the controller sees it.
class EditedBackend final : public Backend {
 public:
  explicit EditedBackend(Backend& inner) : inner_(inner) {}

  Result<backend::ConnectServer> RequestServer(const Context& ctx,
                                               const std::string& nas_identifier,
                                               const proto::Protocol& protocol) override {
    Result<backend::ConnectServer> answer = inner_.RequestServer(ctx, nas_identifier, protocol);
    if (answer && edit) edit(*answer);
    return answer;
  }
  Result<std::vector<backend::Server>> Servers(const Context& ctx, bool refresh) override {
    return inner_.Servers(ctx, refresh);
  }

  std::function<void(backend::ConnectServer&)> edit;

 private:
  Backend& inner_;
};

Error NodeFailure(session::Kind kind, int status = 0) {
  return session::NodeError{.kind = kind, .status = status}.ToError();
}

// A controller on the VLESS road over fakes. Each case of a table makes its own.
class Road : public ControllerTest {
 public:
  using ControllerTest::Await;
  using ControllerTest::AwaitPhase;
  using ControllerTest::backend_;
  using ControllerTest::clock_;
  using ControllerTest::controller_;
  using ControllerTest::fake_platform_;
  using ControllerTest::Policy;
  using ControllerTest::Start;
  using ControllerTest::State;
  using ControllerTest::StopLoop;
  using ControllerTest::UseKillSwitch;

  Road() {
    backend_.SetServers({TestServer("a", {"vless"})});
    options_.backend = &edited_;
    options_.new_client =
        [this](const session::ClientOptions&) -> Result<std::shared_ptr<session::Api>> {
      return vless_node_;
    };
    options_.start_vless = FakeStartVLESS(vless_, clock_);
    options_.vless_id = [] { return Result<secret::String>(secret::String("device-id")); };
  }

  void ConnectVLESS() {
    Start();
    ConnectAndAwait();
    connected_at_ = clock_.Now();
  }

  // Answers of `keepalive` seconds that last `lasts`.
  void AnswerWith(int64_t keepalive, Duration lasts = 1h) {
    session::VLESSSession answer = vless_node_->answer();
    answer.keepalive_seconds = keepalive;
    vless_node_->SetAnswer(answer, lasts);
  }

  void SetTraffic(uint64_t rx, uint64_t tx) {
    const std::lock_guard lock(vless_->mutex);
    vless_->rx_bytes = rx;
    vless_->tx_bytes = tx;
  }

  void QueueProbes(std::vector<bool> outcomes, bool then = true) {
    const std::lock_guard lock(vless_->mutex);
    vless_->probes.assign(outcomes.begin(), outcomes.end());
    vless_->answers = then;
  }

  size_t Probes() {
    const std::lock_guard lock(vless_->mutex);
    return vless_->probed.size();
  }

  bool WasLost(const proto::Error& error) {
    return std::ranges::any_of(Published(), [&](const proto::State& state) {
      return state.phase == proto::kPhaseReconnecting && state.error == error;
    });
  }

  bool LostAtAll() {
    return std::ranges::any_of(Published(), [](const proto::State& state) {
      return state.phase == proto::kPhaseReconnecting;
    });
  }

  EditedBackend edited_{backend_};
  const std::shared_ptr<VLESSControl> vless_ = std::make_shared<VLESSControl>();
  const std::shared_ptr<FakeVLESSNode> vless_node_ = std::make_shared<FakeVLESSNode>(clock_);
  Instant connected_at_{};

 private:
  void TestBody() override {}
};

TEST(VLESSRoadTest, ConnectsThroughTheEngineInItsOwnAdapterAndClosesIt) {
  Road test;
  test.ConnectVLESS();

  const proto::State state = test.State();
  EXPECT_EQ(state.protocol, "vless");
  EXPECT_EQ(state.public_ip, "192.0.2.10");
  {
    const std::lock_guard lock(test.vless_->mutex);
    ASSERT_EQ(test.vless_->documents.size(), 1u);
    const std::string& document = test.vless_->documents.front();
    EXPECT_NE(document.find(R"("address":"192.0.2.10")"), std::string::npos) << document;
    EXPECT_NE(document.find(R"("name":"Brindlex")"), std::string::npos) << document;
    EXPECT_NE(document.find(R"("port":8443)"), std::string::npos) << document;
    EXPECT_TRUE(test.vless_->controlled);  // the node is not this machine
    EXPECT_EQ(test.vless_->probed, std::vector<std::string>{ProbeURLs().front()});
  }
  const std::vector<firewall::Endpoint> allowed = test.Policy().service;
  EXPECT_EQ(std::ranges::count(allowed, firewall::Endpoint{firewall::Proto::kTCP,
                                                           AddrPort::MustParse("192.0.2.10:8443")}),
            1);
  EXPECT_EQ(test.fake_platform_.tunnels_opened(), 1);

  test.controller_->DisconnectNow();
  const std::lock_guard lock(test.vless_->mutex);
  EXPECT_EQ(test.vless_->closed, 1);
  EXPECT_EQ(test.vless_node_->logouts(), 1);
}

TEST(VLESSRoadTest, TheAttemptTriesEachProbeAddressInTurn) {
  ASSERT_GE(ProbeURLs().size(), 2u);
  struct Case {
    std::vector<bool> probes;
    proto::Phase phase;
    std::optional<proto::Error> error;
    int logouts;
  };
  const Case cases[] = {
      {{false, true}, proto::kPhaseConnected, std::nullopt, 0},
      {{false, false},
       proto::kPhaseDisconnected,
       proto::Error{"handshake_timeout", "the node did not let the connection through"},
       1},
  };
  for (const Case& c : cases) {
    Road test;
    test.QueueProbes(c.probes, /*then=*/false);
    test.Start();
    ASSERT_EQ(test.controller_->Connect("a", proto::kProtocolVless), std::nullopt);
    ASSERT_TRUE(test.Await([&] {
      const proto::State state = test.State();
      return state.phase == c.phase && state.error == c.error;
    }));
    EXPECT_EQ(test.Probes(), 2u);
    EXPECT_EQ(test.vless_node_->logouts(), c.logouts);
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, AnAnswerThatTheEngineCannotUseEndsTheAttempt) {
  struct Case {
    const char* name;
    std::function<void(backend::ConnectServer&)> edit;
    std::function<void(session::VLESSSession&)> answer;
    proto::Error error;
    int logouts;
    size_t documents;
  };
  const Case cases[] = {
      {"no endpoint",
       [](backend::ConnectServer& a) { a.vpn_protocol.vless.reset(); },
       nullptr,
       {"server_unavailable", "the backend sent no session endpoint for vless"},
       0,
       0},
      {"a host name",
       [](backend::ConnectServer& a) { a.vpn_protocol.vless->host = "node.example"; },
       nullptr,
       {"server_unavailable", "the node's address cannot be used"},
       1,
       0},
      {"port 0",
       nullptr,
       [](session::VLESSSession& s) { s.vless.port = 0; },
       {"server_unavailable", "the node's address cannot be used"},
       1,
       0},
      {"port 65536",
       nullptr,
       [](session::VLESSSession& s) { s.vless.port = 65536; },
       {"server_unavailable", "the node's address cannot be used"},
       1,
       0},
      {"not reality",
       nullptr,
       [](session::VLESSSession& s) { s.vless.security = "tls"; },
       {"internal", "vless: the node's security is not reality"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road test;
    test.edited_.edit = c.edit;
    if (c.answer) {
      session::VLESSSession answer = test.vless_node_->answer();
      c.answer(answer);
      test.vless_node_->SetAnswer(answer);
    }
    test.Start();
    ASSERT_EQ(test.controller_->Connect("a", proto::kProtocolVless), std::nullopt);
    ASSERT_TRUE(test.Await([&] { return test.State().error == c.error; }))
        << test.State().error->message;
    EXPECT_EQ(test.vless_node_->logouts(), c.logouts);
    EXPECT_EQ(test.fake_platform_.tunnels_opened(), 0);
    const std::lock_guard lock(test.vless_->mutex);
    EXPECT_EQ(test.vless_->documents.size(), c.documents);
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, AnAdapterOrEngineThatDoesNotStartLeavesNothingOpen) {
  struct Case {
    const char* name;
    bool engine_fails;
    size_t documents;
  };
  const Case cases[] = {{"the engine fails", true, 1}, {"the platform fails", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road test;
    const Error failure("vless: start: no adapter");
    if (c.engine_fails) {
      test.vless_->start_failure = failure;
    } else {
      test.fake_platform_.FailNextOpen(failure);
    }
    test.Start();
    ASSERT_EQ(test.controller_->Connect("a", proto::kProtocolVless), std::nullopt);
    const proto::Error expected{"internal", failure.text()};
    ASSERT_TRUE(test.Await([&] { return test.State().error == expected; }));
    EXPECT_EQ(test.vless_node_->logouts(), 1);
    EXPECT_EQ(test.fake_platform_.current_tunnel(), 0u);
    const std::lock_guard lock(test.vless_->mutex);
    EXPECT_EQ(test.vless_->documents.size(), c.documents);
    EXPECT_EQ(test.vless_->started, test.vless_->closed);
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, KeepalivesFollowTheNodesIntervalLessOneCheck) {
  struct Case {
    int64_t keepalive_seconds;
    Duration first;
    Duration every;
  };
  // The default interval of 200 s gives keepalives 170 s apart, seen at the next check; the
  // floor of two checks gives one at every check.
  const Case cases[] = {{0, 180s, 180s}, {200, 180s, 180s}, {30, 30s, 30s}, {600, 570s, 570s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keepalive_seconds);
    Road test;
    test.AnswerWith(c.keepalive_seconds, 2h);
    test.ConnectVLESS();
    ASSERT_TRUE(test.Await([&] { return test.vless_node_->keepalives().size() >= 3; }, 1h));
    const std::vector<Instant> keepalives = test.vless_node_->keepalives();
    const Duration first = keepalives[0] - test.connected_at_;
    EXPECT_GE(first, c.first);
    EXPECT_LT(first, c.first + 1s);
    EXPECT_EQ(keepalives[1] - keepalives[0], c.every);
    EXPECT_EQ(keepalives[2] - keepalives[1], c.every);
    EXPECT_EQ(test.vless_node_->logins(), 1);
    EXPECT_FALSE(test.LostAtAll());
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, AFailedKeepaliveRenewsProbesOrWaitsByItsCause) {
  struct Case {
    const char* name;
    Error failure;
    int logins;
    size_t probes;
  };
  const Case cases[] = {
      {"session gone (404)", NodeFailure(session::Kind::kNodeError, 404), 2, 1},
      {"login rejected", NodeFailure(session::Kind::kLoginRejected, 401), 2, 1},
      {"timed out", NodeFailure(session::Kind::kTimedOut), 1, 2},
      {"out of reach", NodeFailure(session::Kind::kNodeNotReached), 1, 2},
      {"server error", NodeFailure(session::Kind::kNodeError, 500), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road test;
    test.AnswerWith(30);
    test.vless_node_->FailKeepalives({c.failure});
    test.ConnectVLESS();
    ASSERT_TRUE(test.Await([&] { return !test.vless_node_->keepalives().empty(); }));
    test.clock_.Advance(5s);
    EXPECT_EQ(test.vless_node_->logins(), c.logins);
    EXPECT_EQ(test.Probes(), c.probes);
    EXPECT_EQ(test.State().phase, proto::kPhaseConnected);
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, ThreeFailedProbesInARowLoseTheLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> traffic;  // rx and tx before each check
    bool lost;
  };
  const Case cases[] = {
      {"nothing comes back", {{0, 1}, {0, 2}, {0, 3}}, true},
      {"a byte in between", {{0, 1}, {0, 2}, {1, 3}, {1, 4}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road test;
    test.ConnectVLESS();
    test.QueueProbes({}, /*then=*/false);
    for (const auto& [rx, tx] : c.traffic) {
      test.SetTraffic(rx, tx);
      test.clock_.Advance(30s);
    }
    EXPECT_EQ(test.WasLost({"server_unavailable", "the node lets nothing through"}), c.lost);
    EXPECT_EQ(test.LostAtAll(), c.lost);
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, ARenewalKeepsTheLinkUnlessTheEnginesSettingsChanged) {
  struct Case {
    const char* name;
    std::function<void(session::VLESSOutbound&)> change;
    std::optional<proto::Error> lost;
  };
  const proto::Error changed{"server_unavailable", "the node changed its settings"};
  const Case cases[] = {
      {"the same", [](session::VLESSOutbound&) {}, std::nullopt},
      {"another short id", [](session::VLESSOutbound& o) { o.short_id = "ff"; }, std::nullopt},
      {"another spider path", [](session::VLESSOutbound& o) { o.spider_x = "/x"; }, std::nullopt},
      {"another public key", [](session::VLESSOutbound& o) { o.public_key = "other"; }, changed},
      {"another port", [](session::VLESSOutbound& o) { o.port = 9443; }, changed},
      {"another flow", [](session::VLESSOutbound& o) { o.flow = "none"; }, changed},
      {"another server name", [](session::VLESSOutbound& o) { o.server_name = "b.example"; },
       changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road test;
    test.AnswerWith(0, 10min);
    test.ConnectVLESS();
    session::VLESSSession answer = test.vless_node_->answer();
    c.change(answer.vless);
    test.vless_node_->SetAnswer(answer, 10min);
    ASSERT_TRUE(test.Await([&] { return test.vless_node_->logins() >= 2; }));
    // Renewed three quarters of the way through the session.
    EXPECT_GE(test.clock_.Now() - test.connected_at_, 450s);
    EXPECT_LT(test.clock_.Now() - test.connected_at_, 481s);
    test.clock_.Advance(1s);
    if (c.lost) {
      EXPECT_TRUE(test.WasLost(*c.lost));
      EXPECT_EQ(test.vless_node_->logouts(), 1);
    } else {
      EXPECT_FALSE(test.LostAtAll());
      EXPECT_EQ(test.vless_node_->logouts(), 0);
      const std::lock_guard lock(test.vless_->mutex);
      EXPECT_EQ(test.vless_->documents.size(), 1u);  // the engine runs on
    }
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, ANodeThatStopsAnsweringKeepsTheLinkUntilFiveMinutesPastExpiry) {
  struct Case {
    const char* name;
    Error failure;
    bool probes;
  };
  const Case cases[] = {
      {"refused", NodeFailure(session::Kind::kNodeError, 500), false},
      {"timed out", NodeFailure(session::Kind::kTimedOut), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road test;
    // Long keepalives, so that no probe of a link in doubt comes between.
    test.AnswerWith(3600, 10min);
    test.ConnectVLESS();
    const WallTime expires = test.clock_.WallNow() + 10min;
    test.vless_node_->FailLogins(std::vector<Error>(100, c.failure));
    test.vless_node_->FailKeepalives(std::vector<Error>(100, c.failure));
    const proto::Error lost{"server_unavailable", "the node stopped answering"};
    ASSERT_TRUE(test.Await([&] { return test.WasLost(lost); }, 1h));
    EXPECT_GT(test.clock_.WallNow() - expires, 5min);
    EXPECT_LE(test.clock_.WallNow() - expires, 5min + 31s);
    EXPECT_EQ(test.Probes() > 1, c.probes);
    EXPECT_EQ(test.vless_node_->logouts(), 1);
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, ARejectedRenewalReplacesTheNodeAndProvesTheLink) {
  struct Case {
    const char* name;
    std::function<void(session::VLESSOutbound&)> change;
    bool proof;
    std::optional<proto::Error> lost;
  };
  const Case cases[] = {
      {"proven", [](session::VLESSOutbound&) {}, true, std::nullopt},
      {"other settings", [](session::VLESSOutbound& o) { o.id = "another"; }, true,
       proto::Error{"server_unavailable", "the node changed its settings"}},
      {"unproven", [](session::VLESSOutbound&) {}, false,
       proto::Error{"handshake_timeout", "the node answers logins and no handshake"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road test;
    // Long keepalives, so that no probe of a link in doubt comes between.
    test.AnswerWith(3600, 10min);
    test.ConnectVLESS();
    test.vless_node_->FailLogins({NodeFailure(session::Kind::kLoginRejected, 401)});
    session::VLESSSession answer = test.vless_node_->answer();
    c.change(answer.vless);
    test.vless_node_->SetAnswer(answer, 10min);
    test.QueueProbes({c.proof}, /*then=*/true);
    ASSERT_TRUE(test.Await([&] { return test.vless_node_->logins() >= 3; }));
    const std::vector<std::string> requests = test.backend_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], "nas-a/vless");
    test.clock_.Advance(20s);
    if (c.lost) {
      EXPECT_TRUE(test.WasLost(*c.lost));
    } else {
      EXPECT_FALSE(test.LostAtAll());
      EXPECT_EQ(test.Probes(), 2u);
    }
    test.StopLoop();
  }
}

// A renewal at the same node, or the login of a replacement after the node rejected the renewal,
// that the node answers only in the client's grace after the link closed: the disconnect does not
// wait for it, the firewall that blocks keeps the node's API open to it alone, and the session it
// wins is ended.
TEST(VLESSRoadTest, ADisconnectLeavesALoginOfTheLinkInItsGraceToEndAlone) {
  for (const bool replacement : {false, true}) {
    SCOPED_TRACE(replacement ? "replacement" : "renewal");
    Road test;
    test.UseKillSwitch(proto::kKillSwitchAlways);
    test.AnswerWith(3600, 10min);
    test.ConnectVLESS();
    const int logins = test.vless_node_->logins() + (replacement ? 2 : 1);
    if (replacement) {
      test.vless_node_->FailLogins({NodeFailure(session::Kind::kLoginRejected, 401)});
    }
    test.vless_node_->AnswerInGrace(true);
    ASSERT_TRUE(test.Await([&] { return test.vless_node_->logins() == logins; }, 10min));

    const int logouts = test.vless_node_->logouts();
    const int closes = test.vless_node_->closes();
    const size_t probes = test.Probes();
    test.controller_->Disconnect();
    EXPECT_TRUE(test.AwaitPhase(proto::kPhaseBlocked, 100ms));
    const firewall::Endpoint api{.proto = firewall::Proto::kTCP,
                                 .addr = *AddrPort::Parse(test.vless_node_->Target())};
    EXPECT_EQ(test.Policy().service, std::vector{api});
    EXPECT_EQ(test.vless_node_->logouts(), logouts + 1);  // the link's own session

    ASSERT_TRUE(test.Await([&] { return test.vless_node_->logouts() == logouts + 2; }, 2s));
    EXPECT_TRUE(test.Await([&] { return test.Policy().service.empty(); }, 100ms));
    EXPECT_EQ(test.vless_node_->closes(), closes + 2);
    EXPECT_EQ(test.Probes(), probes);  // the closed link was never proven again
    test.StopLoop();
  }
}

TEST(VLESSRoadTest, ADisconnectLeavesALoginInItsGraceToEndAlone) {
  Road test;
  test.UseKillSwitch(proto::kKillSwitchAlways);
  test.vless_node_->AnswerInGrace(true);
  test.Start();
  ASSERT_EQ(test.controller_->Connect("a", proto::kProtocolVless), std::nullopt);
  ASSERT_TRUE(test.Await([&] { return test.vless_node_->logins() == 1; }));

  test.controller_->Disconnect();
  // At rest well before the grace of a second is over.
  EXPECT_TRUE(test.AwaitPhase(proto::kPhaseBlocked, 100ms));
  EXPECT_EQ(test.State().error, std::nullopt);
  // Until then the login can still reach the node's API, and nothing else of the attempt can.
  const firewall::Endpoint api{.proto = firewall::Proto::kTCP,
                               .addr = *AddrPort::Parse(test.vless_node_->Target())};
  EXPECT_EQ(test.Policy().service, std::vector{api});
  EXPECT_EQ(test.vless_node_->logouts(), 0);

  // The node's answer comes at the end of the grace: the session it grants is ended at once, and
  // the firewall closes behind it.
  ASSERT_TRUE(test.Await(
      [&] { return test.vless_node_->logouts() == 1 && test.Policy().service.empty(); }, 2s));
  EXPECT_EQ(test.vless_node_->closes(), 1);
  EXPECT_EQ(test.State().phase, proto::kPhaseBlocked);
  const std::lock_guard lock(test.vless_->mutex);
  EXPECT_EQ(test.vless_->started, 0);
}

// Random commands and faults of the node and the engine, each followed by a random stretch of
// time. Whenever nothing is connected, no adapter is open and every engine started was closed.
TEST(VLESSRoadTest, NoEngineOutlivesItsLinkWhateverHappens) {
  for (const uint64_t seed : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(seed);
    Road test;
    std::mt19937_64 random(seed);
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    const auto node_failure = [&] {
      const session::Kind kinds[] = {session::Kind::kLoginRejected, session::Kind::kTimedOut,
                                     session::Kind::kNodeNotReached, session::Kind::kNodeError};
      return NodeFailure(kinds[random() % 4], chance(50) ? 404 : 500);
    };
    test.AnswerWith(chance(50) ? 0 : 30, 10min);
    test.Start();
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE(step);
      switch (random() % 8) {
        case 0:
        case 1:
          test.controller_->Connect("a", proto::kProtocolVless).reset();
          break;
        case 2:
          test.controller_->Disconnect();
          break;
        case 3:
          test.QueueProbes({}, /*then=*/chance(60));
          break;
        case 4:
          test.vless_node_->FailLogins(std::vector<Error>(random() % 3, node_failure()));
          test.vless_node_->FailKeepalives(std::vector<Error>(random() % 3, node_failure()));
          break;
        case 5: {
          const std::lock_guard lock(test.vless_->mutex);
          test.vless_->tx_bytes += 100;
          if (chance(50)) test.vless_->rx_bytes += 100;
          test.vless_->start_failure =
              chance(10) ? std::optional(Error("vless: start: no adapter")) : std::nullopt;
          break;
        }
        case 6:
          test.fake_platform_.ChangeNetwork("net-" + std::to_string(random() % 3));
          break;
        case 7:
          test.controller_->Wake();
          break;
      }
      test.clock_.Advance(std::chrono::milliseconds(random() % 60000));
      const proto::Phase phase = test.State().phase;
      if (phase == proto::kPhaseDisconnected || phase == proto::kPhaseBlocked) {
        EXPECT_EQ(test.fake_platform_.current_tunnel(), 0U);
        const std::lock_guard lock(test.vless_->mutex);
        EXPECT_EQ(test.vless_->started, test.vless_->closed);
      }
    }
    test.StopLoop();
    EXPECT_EQ(test.fake_platform_.current_tunnel(), 0U);
    const std::lock_guard lock(test.vless_->mutex);
    EXPECT_GT(test.vless_->started, 1);  // the run went through links
    EXPECT_EQ(test.vless_->started, test.vless_->closed);
  }
}

}  // namespace
}  // namespace brindlex::tunnel
