// The engine as the controller drives it: started from the document written from a node's
// answer, probed through the node, counted, and closed while in use.

#include "desktop/service/internal/vless/engine/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/codec.h"
#include "base/testing/results.h"
#include "desktop/service/internal/tunnel/choice.h"
#include "desktop/service/internal/vless/config.h"
#include "proxy/instance/testing/node_server.h"

namespace brindlex::vless {
namespace {

using proxy::testing::NodeServer;

std::string Document(const NodeServer& node) {
  const session::VLESSOutbound outbound{
      .address = "127.0.0.1",
      .port = node.address().port,
      .id = "27848739-7e62-4138-9fd3-098a63964b6b",
      .security = "reality",
      .server_name = "site.example",
      .public_key = Base64Encode(crypto::X25519PublicKey(node.key()), Base64::kRawUrl),
      .short_id = "a1b2",
  };
  return Must(Config("", std::nullopt, outbound));
}

StartOptions Untrusted() {
  return {.verify = [](auto, auto) -> Result<> { return Error("not a trusted chain"); }};
}

TEST(EngineTest, ProbesThroughTheNodeByTheAnswersStatus) {
  NodeServer node;
  std::atomic<int> controlled = 0;
  auto engine = Must(Start(
      Document(node),
      [&](std::string_view network, std::string_view address, http::NativeSocket) -> Result<> {
        EXPECT_EQ(network, "tcp4");
        EXPECT_EQ(address, node.address().String());
        ++controlled;
        return {};
      },
      Untrusted()));
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/status/204", ""},
      {"/status/404", ""},
      {"/moved", ""},
      {"/status/500", "vless: probe answered 500"},
      {"/status/503", "vless: probe answered 503"},
  };
  for (const auto& c : cases) {
    const Result<Duration> probed =
        engine->Probe(Context(), "http://connectivity.example" + c.path);
    if (c.error.empty()) {
      EXPECT_OK(probed) << c.path;
    } else {
      EXPECT_EQ(ErrorText(probed), c.error) << c.path;
    }
  }
  EXPECT_GE(controlled, 6);
  // Every answer's head arrives, and some of its body of 100000 bytes: how much of that comes
  // before a probe hangs up depends on the scheduling of both ends.
  const tunnel::Traffic traffic = engine->Traffic();
  EXPECT_GT(traffic.rx_bytes, 6u * 64);
  EXPECT_GT(traffic.tx_bytes, 0u);
}

TEST(EngineTest, AClosedEngineCountsNothingAndDialsNothing) {
  NodeServer node;
  auto engine = Must(Start(Document(node), nullptr, Untrusted()));
  ASSERT_OK(engine->Probe(Context(), "http://connectivity.example/status/204"));
  engine->Close();
  engine->Close();
  EXPECT_EQ(engine->Traffic().rx_bytes, 0u);
  EXPECT_EQ(engine->Traffic().tx_bytes, 0u);
  EXPECT_EQ(ErrorText(engine->Dial(Context(), "tcp", "192.0.2.1:80")),
            "use of closed network connection");
  EXPECT_FALSE(engine->Probe(Context(), "http://connectivity.example/status/204"));
}

TEST(EngineTest, RefusesWhatItCannotRun) {
  const struct {
    std::string name, from, to;
    proto::Error shown;  // as the controller classes it
  } cases[] = {
      {"not JSON", "", "", {"internal", "vless: the config was refused"}},
      {"a host name for the node",
       "\"address\":\"127.0.0.1\"",
       "\"address\":\"node.example\"",
       {"internal", "vless: the node's address node.example is not an IP address"}},
      // What the node asks for, not what this program wrote, fails: the node's failure.
      {"another encryption",
       "\"encryption\":\"none\"",
       "\"encryption\":\"mlkem768x25519plus\"",
       {"server_unavailable",
        "the node asks for the VLESS encryption \"mlkem768x25519plus\", which Brindlex does not "
        "speak"}},
      {"another fingerprint",
       "\"fingerprint\":\"chrome\"",
       "\"fingerprint\":\"firefox\"",
       {"server_unavailable",
        "the node asks for the TLS fingerprint \"firefox\", which Brindlex does not speak"}},
  };
  for (const auto& c : cases) {
    std::string document = "{";
    if (!c.from.empty()) {
      NodeServer node;
      document = Document(node);
      document.replace(document.find(c.from), c.from.size(), c.to);
    }
    const auto started = Start(document, nullptr, Untrusted());
    ASSERT_FALSE(started) << c.name;
    const proto::Error shown = tunnel::Classify(started.error(), [] { return true; });
    EXPECT_EQ(shown.code, c.shown.code) << c.name;
    EXPECT_EQ(shown.message, c.shown.message) << c.name;
  }
}

TEST(EngineTest, ClosesWhileProbesRun) {
  NodeServer node;
  auto engine = Must(Start(Document(node), nullptr, Untrusted()));
  std::vector<std::jthread> probes;
  std::atomic<int> started = 0;
  for (int i = 0; i < 4; ++i) {
    probes.emplace_back([&] {
      ++started;
      for (int j = 0; j < 5; ++j) {
        (void)engine->Probe(Context(), "http://connectivity.example/status/204");
      }
    });
  }
  while (started < 4) std::this_thread::yield();
  engine->Close();
  probes.clear();
  EXPECT_EQ(engine->Traffic().rx_bytes, 0u);
}

}  // namespace
}  // namespace brindlex::vless
