/*
 * Checks the choices of protocol and server and the naming of failures as plain tables of input
 * and expected result. Chance and the state of the network are passed in as functions, so the
 * outcome does not depend on the machine, and the server tests also note whether the random choice
 * was asked at all.
 */
#include "desktop/service/internal/tunnel/choice.h"

#include <gtest/gtest.h>

#include "desktop/service/internal/backend/error.h"
#include "desktop/service/internal/platform/platform.h"
#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/tunnel/testing/fakes.h"

namespace brindlex::tunnel {
namespace {

backend::Server Offering(std::vector<std::string> protocols, std::string default_protocol = "") {
  backend::Server server = TestServer("s", std::move(protocols));
  server.default_protocol = std::move(default_protocol);
  return server;
}

// Plain strings, so that a failed comparison prints readable names.
std::vector<std::string> Names(const std::vector<proto::Protocol>& protocols) {
  std::vector<std::string> names;
  for (const proto::Protocol& protocol : protocols) names.push_back(protocol.String());
  return names;
}

TEST(ProtocolsTest, OrdersTheCandidates) {
  // Without a default the order is that of kEngines, not of the server: {"vless", "wireguard"}
  // gives wireguard first. A default counts only if it is both offered and runnable, which rules
  // out "brindlewg" in the fifth row and "ipsec" in the sixth.
  const struct {
    std::string preferred;
    backend::Server server;
    std::vector<std::string> order;
  } cases[] = {
      {"vless", Offering({"wireguard"}), {"vless"}},
      {"auto", Offering({"wireguard", "brindlewg"}, "brindlewg"), {"brindlewg", "wireguard"}},
      {"", Offering({"vless", "wireguard"}, "vless"), {"vless", "wireguard"}},
      {"auto", Offering({"vless", "wireguard"}), {"wireguard", "vless"}},
      {"auto", Offering({"wireguard"}, "brindlewg"), {"wireguard"}},
      {"auto", Offering({"ipsec", "wireguard"}, "ipsec"), {"wireguard"}},
      {"auto", Offering({"ipsec"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preferred + " " + c.server.default_protocol);
    EXPECT_EQ(Names(Protocols(proto::Protocol(c.preferred), c.server)), c.order);
  }
}

TEST(ProtocolsTest, LeavesOutWhatTheBuildCannotRun) {
  // Without the vless engine, a default of "vless" is passed over and wireguard is left; a server
  // with nothing but vless has no candidate and is not usable.
  const std::vector<proto::Protocol> engines{proto::kProtocolWireGuard, proto::kProtocolBrindlewg};
  EXPECT_EQ(
      Names(Protocols(proto::kProtocolAuto, Offering({"vless", "wireguard"}, "vless"), engines)),
      std::vector<std::string>{"wireguard"});
  EXPECT_FALSE(Usable(Offering({"vless"}), engines));
}

TEST(PickServerTest, ChoosesAsTheUserWould) {
  backend::Server beta = TestServer("beta");
  beta.beta = true;
  const backend::Server premium = TestServer("gold", {"wireguard"}, /*premium=*/true);
  // No engine runs "ipsec", so this server is listed but cannot be chosen automatically.
  const backend::Server none = TestServer("none", {"ipsec"});
  const backend::Server free_one = TestServer("free");
  const backend::Server free_two = TestServer("free2");
  const auto free_only = [](const backend::Server& server) { return !server.premium; };

  // Where the last server is a test server, `pick` is 1 of {free, free2} and gives "free2"; if
  // beta were counted, index 1 would be "free". Where nothing passes the filter, "gold" is the one
  // usable server and is taken in spite of it.
  const struct {
    const char* name;
    std::vector<backend::Server> servers;
    std::string id;
    std::string last;
    ServerFilter filter;
    size_t pick;
    std::optional<std::string> chosen;
    bool picked;  // whether the random choice was asked
  } cases[] = {
      {"explicit id, even a test server", {free_one, beta}, "beta", "", nullptr, 0, "beta", false},
      {"explicit id not listed", {free_one}, "gone", "", nullptr, 0, std::nullopt, false},
      {"last server runnable", {free_one, free_two}, "auto", "free2", nullptr, 0, "free2", false},
      {"last server is a test server",
       {beta, free_one, free_two},
       "auto",
       "beta",
       nullptr,
       1,
       "free2",
       true},
      {"last server filtered out", {premium, free_one}, "", "gold", free_only, 0, "free", true},
      {"nothing passes the filter", {premium, none}, "auto", "", free_only, 0, "gold", true},
      {"empty list", {}, "auto", "", nullptr, 0, std::nullopt, false},
      {"only unusable servers", {beta, none}, "auto", "", nullptr, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool picked = false;
    // The check on `count` also shows how many servers were up for choice: a `pick` of 1 needs at
    // least two.
    const auto server = PickServer(c.servers, c.id, c.last, c.filter, [&](size_t count) {
      picked = true;
      EXPECT_LT(c.pick, count);
      return c.pick;
    });
    // Compared by id, with no value standing for no server.
    EXPECT_EQ(server ? std::optional(server->id) : std::nullopt, c.chosen);
    EXPECT_EQ(picked, c.picked);
  }
}

TEST(ClassifyTest, NamesEachFailure) {
  const proto::Error premium{"premium_required", "this server needs a premium plan"};
  // Used both online and offline, to show that the same timeout is blamed on the node in one case
  // and on the network in the other.
  const Error timed_out = session::Failure(session::Kind::kTimedOut, "no answer");
  // The errors wrapped with "tunnel: connect" and the like expect a message without that prefix,
  // as it is not meant for the user. The node error stays "server_unavailable" even offline,
  // because being offline changes the name of a timeout and not of an answer from the node.
  const struct {
    const char* name;
    Error error;
    bool online;
    std::string code;
    std::string message;
  } cases[] = {
      {"a record, wrapped", premium.ToError().Wrap("tunnel: connect"), true, "premium_required",
       "this server needs a premium plan"},
      {"cancelled", kErrCanceled.Wrap("tunnel: login"), true, "internal", "cancelled"},
      {"unsupported", platform::kErrUnsupported.Wrap("open"), true, "unsupported",
       platform::kErrUnsupported.text()},
      {"login rejected", session::Failure(session::Kind::kLoginRejected), true, "login_rejected",
       session::Failure(session::Kind::kLoginRejected).text()},
      {"node timed out, online", timed_out, true, "server_unavailable", timed_out.text()},
      {"node timed out, offline", timed_out.Wrap("login"), false, "no_network", timed_out.text()},
      {"node error", session::Failure(session::Kind::kNodeError), false, "server_unavailable",
       session::Failure(session::Kind::kNodeError).text()},
      {"account API refusal", backend::ApiError{403, "1003", "no"}.ToError(), true,
       "permission_denied", backend::ApiError{403, "1003", "no"}.ToError().text()},
      {"anything else", Error("disk on fire"), true, "internal", "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const proto::Error error = Classify(c.error, [&] { return c.online; });
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
  }
}

}  // namespace
}  // namespace brindlex::tunnel
