/*
 * Runs the real client against a small scripted server on loopback and judges it by its results,
 * the connections it opened and the time it took. Each test gives Server a function that answers a
 * request, and To sends every dial there. Server and client run on different threads, so tests use
 * events to know how far an exchange has come, and assign an empty Thread to wait for one to end.
 * A test declares its server before its client, so the client goes first and hangs up the
 * connections that the server's threads wait on.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "base/thread.h"

namespace brindlex::http {
namespace {

// How a server's answer goes out: in pieces of `piece` bytes (all at once with zero) with `pause`
// between them, and then, with `hold`, the connection stays open until the client hangs up, or with
// `keep_alive` it carries the client's next request.
struct Pacing {
  size_t piece = 0;
  Duration pause = 0s;
  bool hold = false;
  bool keep_alive = false;
};

// A server of plain HTTP on loopback that answers each connection with a function of what it read.
class Server {
 public:
  // Given the request's head, returns the bytes to send, or nothing to keep silent until the
  // client hangs up.
  using Answer = std::function<std::optional<std::string>(const std::string& head)>;

  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket listens
  // before the constructor returns, so a client can connect at once, even if Serve has not reached
  // accept4 yet.
  explicit Server(Answer answer, Pacing pacing = {}) : answer_(std::move(answer)), pacing_(pacing) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof(address);
    CHECK(bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0);
    CHECK(listen(listener_, 8) == 0);
    CHECK(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    port_ = ntohs(address.sin_port);
    thread_ = Thread([this] { Serve(); });
  }

  // The order matters: shutdown makes a blocked accept4 fail, which ends Serve; the assignment
  // then waits for its thread; only then is the descriptor closed, so its number cannot be reused
  // while Serve may still accept on it.
  ~Server() {
    shutdown(listener_, SHUT_RDWR);
    thread_ = Thread();
    close(listener_);
  }

  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  int connections() const { return connections_; }

 private:
  // Each connection on a thread of its own, so that one that a client keeps open holds up no other.
  void Serve() {
    std::vector<Thread> open;  // joined as Serve returns, once their clients have hung up
    for (int connection; (connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++connections_;
      open.emplace_back([this, connection] {
        while (AnswerOne(connection) && pacing_.keep_alive) {
        }
        close(connection);
      });
    }
  }

  // Returns whether the connection is still open for another request.
  bool AnswerOne(int connection) {
    std::string head;
    char buffer[4096];
    // The blank line may be split between two reads, so the search covers all that has arrived,
    // not just the latest piece.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = read(connection, buffer, sizeof(buffer));
      if (got <= 0) return false;
      head.append(buffer, static_cast<size_t>(got));
    }
    // Runs on the connection's thread, so whatever the function shares with the test needs an
    // atomic or an event.
    const std::optional<std::string> answer = answer_(head);
    if (answer) Send(connection, *answer);
    if (answer && !pacing_.hold) return true;

    // Discards input until the client closes its end or the connection fails.
    while (read(connection, buffer, sizeof(buffer)) > 0) {
    }
    return false;
  }

  void Send(int connection, std::string_view answer) const {
    // An empty answer makes the piece zero too, but then the loop below does not run at all.
    const size_t piece = pacing_.piece > 0 ? pacing_.piece : answer.size();
    for (size_t sent = 0; sent < answer.size(); sent += piece) {
      if (sent > 0) std::this_thread::sleep_for(pacing_.pause);
      const std::string_view part = answer.substr(sent, piece);
      // A failed or short write drops the rest of the answer.
      if (write(connection, part.data(), part.size()) != ssize_t(part.size())) return;
    }
  }

  const Answer answer_;
  const Pacing pacing_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  Thread thread_;
};

std::string Ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// Every connection goes to `server`, whatever the URL names.
ClientOptions To(const Server& server) {
  // Captures a copy of the address, so the options hold no reference to the server.
  return {.dial = [target = server.address()](const Context& ctx, std::string_view network,
                                              std::string_view) {
    return Dialer{}(ctx, network, target);
  }};
}

TEST(Client, DialsItsOwnTargetAndStopsReadingAtTheLimit) {
  std::string seen;
  const Server server([&](const std::string& head) {
    seen = head;
    return Ok(std::string(2000, 'x'));
  });
  const auto client = NewClient(To(server));

  const Result<Response> whole = client->Do({}, {.url = "http://api.example/a?b=c"});
  ASSERT_OK(whole);
  EXPECT_EQ(whole->body.size(), 2000u);
  EXPECT_TRUE(seen.starts_with("GET /a?b=c HTTP/1.1\r\nHost: api.example\r\n")) << seen;

  const Result<Response> cut =
      client->Do({}, {.url = "http://api.example/", .max_body_size = 1000});
  // Reaching the limit is a success marked as truncated, not an error.
  ASSERT_OK(cut);
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body.size(), 1000u);
}

TEST(Client, KeepsItsConnectionForTheNextExchangeUntilItIsLetGo) {
  std::atomic<bool> stall = false;
  Event stalled;
  Event go_on;
  const Server server(
      [&](const std::string&) {
        if (stall) {
          stalled.Set();
          Select(Context(), go_on);
        }
        return Ok("");
      },
      {.keep_alive = true});
  // Idle time passes only through Advance, so a slow machine cannot expire a connection that the
  // test expects to be kept.
  SimulatedClock clock;
  ClientOptions options = To(server);
  options.clock = &clock;
  const auto client = NewClient(std::move(options));
  const auto exchange = [&] { EXPECT_OK(client->Do({}, {.url = "http://api.example/"})); };

  exchange();
  exchange();
  EXPECT_EQ(server.connections(), 1);

  client->CloseIdleConnections();
  exchange();
  EXPECT_EQ(server.connections(), 2);

  // A connection that is busy as the idle ones are let go is not kept once its exchange ends.
  stall = true;
  // This exchange takes the idle second connection. Once the server has its request,
  // CloseIdleConnections moves the client to a new generation, so Keep drops the connection
  // afterwards and the next exchange has to dial the third.
  Thread busy(exchange);
  Select(Context(), stalled);
  client->CloseIdleConnections();
  // Cleared before the server goes on, so that the next request is not stalled as well.
  stall = false;
  go_on.Set();
  busy = Thread();
  exchange();
  EXPECT_EQ(server.connections(), 3);

  // The idle limit is 30s by default and starts anew with each use. After 29s the connection is
  // still there, and the exchange keeps it for another 30s; advancing by exactly 30s then reaches
  // its end, which already counts as expired.
  clock.Advance(29s);
  exchange();
  EXPECT_EQ(server.connections(), 3);
  clock.Advance(30s);
  exchange();
  EXPECT_EQ(server.connections(), 4);
}

// The network changed under an exchange that waits for its answer: the connection leads nowhere.
TEST(Client, AnExchangeLeftBehindIsTriedAgainAtOnceOnlyWhenItMayBeSentTwice) {
  const struct {
    std::string method;
    bool again;
  } cases[] = {{"GET", true}, {"DELETE", true}, {"POST", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Event arrived;
    std::atomic<int> heads = 0;
    const Server server([&](const std::string&) -> std::optional<std::string> {
      // The first request gets silence, so only a reset can end its wait soon; a second one, if
      // the client sends it, is answered.
      if (++heads > 1) return Ok("again");
      arrived.Set();
      return std::nullopt;
    });
    const auto client = NewClient(To(server));

    Result<Response> response = Error("not yet");
    Thread exchange(
        [&] { response = client->Do({}, {.method = c.method, .url = "http://api.example/"}); });
    // Once the request has arrived, the exchange is sure to be among the busy ones that
    // ResetConnections cancels.
    Select(Context(), arrived);
    const Instant reset = Clock::System().Now();
    client->ResetConnections();
    exchange = Thread();
    // Well below the client's default timeout of 30s, so that timeout cannot be what ended the
    // wait.
    EXPECT_LT(Clock::System().Now() - reset, 5s);

    if (c.again) {
      ASSERT_OK(response);
      EXPECT_EQ(response->body, "again");
      // The connection that was reset and the one dialed for the second attempt.
      EXPECT_EQ(server.connections(), 2);
    } else {
      EXPECT_TRUE(response.Is(kErrTransport)) << ErrorText(response);
      // The failure counts as both errors, so callers can tell a reset from other transport
      // failures.
      EXPECT_TRUE(response.Is(kErrConnectionReset)) << ErrorText(response);
      EXPECT_EQ(server.connections(), 1);
    }
  }
}

// Tries a line break in a header's value, in its name and in the method, and then a space in the
// URL.
TEST(Client, SendsNothingThatCouldStartAnotherLine) {
  const Server server([](const std::string&) { return Ok(""); });
  const auto client = NewClient(To(server));
  const Request requests[] = {
      {.url = "http://api.example/", .headers = {{"Authorization", "Bearer a\r\nX-Injected: b"}}},
      {.url = "http://api.example/", .headers = {{"X-Name\n", "value"}}},
      {.method = "GET /other HTTP/1.1\r\n", .url = "http://api.example/"},
      {.url = "http://api.example/a b"},
  };
  for (const Request& request : requests) {
    EXPECT_TRUE(client->Do({}, request).Is(kErrInvalidRequest));
  }
  // The client validates a request before it takes a connection, so a refused one does not even
  // dial.
  EXPECT_EQ(server.connections(), 0);
}

TEST(Client, GivesUpPromptlyOnAStalledAnswer) {
  Event arrived;
  const Server server([&](const std::string&) {
    arrived.Set();
    return std::nullopt;
  });
  const auto client = NewClient(To(server));

  const CancelContext ctx;
  std::atomic<bool> connected = false;
  const Request request{.url = "http://api.example/", .on_connection = [&] { connected = true; }};
  Result<Response> response = Error("not yet");
  Thread exchange([&] { response = client->Do(ctx, request); });
  Select(Context(), arrived);
  // The server has the request by now, so the callback must have run before the answer, not along
  // with it.
  EXPECT_TRUE(connected);

  const Instant cancelled = Clock::System().Now();
  ctx.Cancel();
  exchange = Thread();
  EXPECT_TRUE(response.Is(kErrCanceled)) << ErrorText(response);
  EXPECT_LT(Clock::System().Now() - cancelled, 1s);
}

// The server sends 15 of the 1000 bytes it promised and then holds the connection open, so the
// client meets silence rather than an early end of the body.
TEST(Client, EndsAnAnswerThatStopsMidBodyOnceTheReadLimitHasPassed) {
  constexpr Duration kLimit = 300ms;
  const Server server(
      [](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nthe first bytes");
      },
      {.hold = true});
  ClientOptions options = To(server);
  options.read_timeout = kLimit;
  const auto client = NewClient(std::move(options));

  const Instant start = Clock::System().Now();
  const Result<Response> response = client->Do({}, {.url = "http://updates.example/package"});
  const Duration took = Clock::System().Now() - start;
  EXPECT_TRUE(response.Is(kErrTransport)) << ErrorText(response);
  EXPECT_TRUE(response.Is(kErrReadTimeout)) << ErrorText(response);
  // The client rewords the failure to its cause's text, so people read only the reason while code
  // still finds kErrTransport.
  EXPECT_EQ(ErrorText(response), "the server sent nothing for 300ms");
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, kLimit + 5s);
}

// The answer is 79 bytes, 39 of head and 40 of body, and goes out as ten pieces with nine pauses
// of 100ms. That takes at least 900ms, well over the limit of 500ms, though each single wait stays
// far below it.
TEST(Client, AnAnswerThatKeepsComingMayTakeLongerThanTheReadLimit) {
  constexpr Duration kLimit = 500ms;
  const std::string body(40, 'x');
  const Server server([&](const std::string&) { return Ok(body); }, {.piece = 8, .pause = 100ms});
  ClientOptions options = To(server);
  options.read_timeout = kLimit;
  const auto client = NewClient(std::move(options));

  const Instant start = Clock::System().Now();
  const Result<Response> response = client->Do({}, {.url = "http://updates.example/package"});
  ASSERT_OK(response);
  EXPECT_EQ(response->body, body);
  // Guards the test itself: an answer that came within the limit would pass the checks above
  // without proving that the limit starts anew with each piece.
  EXPECT_GT(Clock::System().Now() - start, kLimit) << "the answer came too fast to show anything";
}

}  // namespace
}  // namespace brindlex::http
