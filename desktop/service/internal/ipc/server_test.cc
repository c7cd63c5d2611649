/*
 * Drives the IPC server as its clients do and checks, line by line, what they get back. A
 * TestHandler answers behind the server, an App is a client's end, and ServerTest runs Serve on a
 * thread of its own from construction on. The tests on real pipes cover the hello, calls, events,
 * limits and shutdown. Those on simulated pipes move a lockstep clock, so that deadlines can be
 * checked to the nanosecond and connections can come from different users.
 */
#include "desktop/service/internal/ipc/server.h"

#include <atomic>

#include "base/testing/log_capture.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "desktop/service/internal/ipc/endpoint.h"
#include "os/testing/fake_pipe.h"
#include "os/testing/scratch.h"
#include "os/testing/threads.h"

namespace brindlex::ipc {
namespace {

constexpr std::string_view kHello = R"({"id":0,"method":"hello","params":{"protocol":1}})";
// Hear returns the text of a read failure, so a connection that the server has closed compares
// equal to this.
constexpr std::string_view kEnd = "EOF";

// The id goes in as raw JSON: 1 and null stand as they are, and a string id would have to bring
// its own quotes. Nothing is escaped in the code or the message.
std::string Failure(std::string_view id, std::string_view code, std::string_view message) {
  return fmt::format(R"({{"id":{},"error":{{"code":"{}","message":"{}"}}}})", id, code, message);
}

class TestHandler final : public Handler {
 public:
  Result<json::Value> Call(const Context& ctx, const std::string& method,
                           const json::Value& params) override {
    if (method == "echo") return params;
    // The quotes and the envelope come on top of kMaxLine characters, so this result cannot fit on
    // a line.
    if (method == "huge") return json::Value(std::string(proto::kMaxLine, 'x'));

    // Counted before the signal, so that a test that has received a start finds the call in
    // `blocked`.
    ++blocked;
    started.Send({});
    // Ends on a release or with the call's context. The second is what lets Server::Close finish
    // while calls are still blocked here.
    Select(ctx, release);
    --blocked;
    return json::Value("released");
  }

  Result<proto::HelloResult> Hello(const Context&, const proto::HelloParams& params) override {
    if (params.client == "unwelcome") return proto::Error{"internal", "not you"}.ToError();
    return proto::HelloResult{.protocol = kProtocol};
  }

  // The server itself refuses a name that is not in this set, so Call can take whatever is neither
  // "echo" nor "huge" for "block".
  std::set<std::string> Methods() override { return {"echo", "huge", "block"}; }

  std::atomic<int> blocked = 0;
  Channel<std::monostate> started{100};
  Channel<std::monostate> release;
};

// The client's end of a connection.
class App {
 public:
  explicit App(Result<std::unique_ptr<os::Connection>> dialed) : pipe_(Must(std::move(dialed))) {}

  // A write can fail because the server has already refused what came before it.
  void Say(std::string_view line) {
    pipe_->Write({}, AsBytes(std::string(line) + '\n')).IgnoreError();
  }

  // The next line, or the text of the failure to read one.
  std::string Hear() {
    const Result<std::string_view> line = reader_.ReadLine();
    return line ? std::string(*line) : line.error().text();
  }

  // Reads just one line, so an event that arrives ahead of the answer makes this false.
  bool Greet() {
    Say(kHello);
    return Hear().starts_with(R"({"id":0,"result":)");
  }

 private:
  const std::unique_ptr<os::Connection> pipe_;
  // Each read gets 60 seconds of real time, even under a simulated clock, so a silent server fails
  // a test instead of hanging it. The lambda holds `this`, so an App must stay where it was built.
  proto::LineReader reader_{
      [this](MutableBytes out) { return pipe_->Read(WithTimeout({}, Clock::System(), 60s), out); }};
};

// A server on `listener`, whose time stands still unless the test moves it.
class ServerTest : public testing::Test {
 protected:
  ServerTest(SimulatedClock::Mode mode, std::unique_ptr<os::Listener> listener)
      : clock_(mode), listener_(std::move(listener)) {}
  ~ServerTest() override {
    // Both are closed before the members go: serving_ is destroyed first, and Serve must have its
    // reason to return by then.
    server_.Close();
    listener_->Close();
  }

  SimulatedClock clock_;
  const std::unique_ptr<os::Listener> listener_;
  const LogCapture log_;
  TestHandler handler_;
  Server server_{handler_, log_.logger(), clock_};
  // Declared last, so that the thread starts only when all that Serve uses has been built.
  Thread serving_{[this] { EXPECT_OK(server_.Serve(*listener_)); }};
};

// Scratch is the first base, so it is there before the listener opens and until after the server
// has gone.
class RealPipeTest : protected os::Scratch, public ServerTest {
 protected:
  RealPipeTest() : ServerTest(SimulatedClock::kFreeRunning, Must(Listen(PipeName()))) {}

  App Connect() { return App(os::Dial({}, PipeName())); }
};

TEST_F(RealPipeTest, RefusesAnythingButAGoodHelloFirstAndHangsUp) {
  // An answer carries the id where the line is a request that has one, and null otherwise. The
  // million brackets stay within the line limit and so reach the parser, which must refuse such
  // nesting in the ordinary way.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"method":"echo"})",
       Failure("1", "permission_denied", "hello must be the first method")},
      {R"({"id":1,"method":"hello"})",
       Failure("1", "unsupported", "this service speaks protocol 1")},
      {R"({"id":1,"method":"hello","params":[]})", Failure("1", "internal", "hello: bad params")},
      {R"({"id":1,"method":"hello","params":{"protocol":1,"client":"unwelcome"}})",
       Failure("1", "internal", "not you")},
      {R"({"method":"hello"})", Failure("null", "internal", "not a request")},
      {std::string(1'000'000, '['), Failure("null", "internal", "not a request")},
      {std::string(proto::kMaxLine, 'x'), Failure("null", "internal", "line longer than 1 MB")},
  };
  for (const auto& [line, answer] : cases) {
    App app = Connect();
    app.Say(line);
    EXPECT_EQ(app.Hear(), answer);
    EXPECT_EQ(app.Hear(), kEnd);
  }
}

TEST_F(RealPipeTest, AnswersAndSendsEventsOnlyAfterHello) {
  App app = Connect();
  // No hello has been said yet. If this event were delivered, Greet would read it in place of its
  // answer and fail.
  server_.Broadcast("early", 1);
  ASSERT_TRUE(app.Greet());
  EXPECT_EQ(server_.Apps(), 1);

  // An event too long for a line is logged and dropped without harm to the connection: the next
  // line heard is the event after it.
  server_.Broadcast("huge", std::string(proto::kMaxLine, 'x'));
  server_.Broadcast("state", 2);
  EXPECT_EQ(app.Hear(), R"({"event":"state","data":2})");
  EXPECT_TRUE(log_.Has("ipc: event not encodable"));

  app.Say(R"({"id":1,"method":"nope"})");
  EXPECT_EQ(app.Hear(), Failure("1", "unsupported", "unknown method nope"));
  app.Say(R"({"id":2,"method":"huge"})");
  EXPECT_EQ(app.Hear(), Failure("2", "internal", "answer not encodable"));
  // The string id and the 1.50 must come back as they were written, trailing zero included.
  app.Say(R"({"id":"c","method":"echo","params":[1.50]})");
  EXPECT_EQ(app.Hear(), R"({"id":"c","result":[1.50]})");
  EXPECT_TRUE(app.Greet()) << "a later hello is answered again";
}

TEST_F(RealPipeTest, ANinthConnectionPushesOutTheUsersOldest) {
  std::list<App> apps;
  // All nine come from the same user, who may have eight. Each greets before the next one dials,
  // which settles which is the oldest.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(apps.emplace_back(os::Dial({}, PipeName())).Greet());

  EXPECT_EQ(apps.front().Hear(), kEnd);
  apps.pop_front();
  for (App& app : apps) EXPECT_TRUE(app.Greet());
}

TEST_F(RealPipeTest, RunsEightRequestsAtOnceAndCloseWaitsForThem) {
  App app = Connect();
  ASSERT_TRUE(app.Greet());
  for (int i = 0; i < 9; ++i) app.Say(R"({"id":1,"method":"block"})");
  app.Say(R"({"id":2,"method":"nope"})");
  // Eight starts show that eight calls are running; the ninth request is still waiting for a
  // place.
  for (int i = 0; i < 8; ++i) handler_.started.Receive();

  // The tenth needs no place, yet is answered only after one has come free for the ninth.
  handler_.release.Send({});
  EXPECT_EQ(app.Hear(), R"({"id":1,"result":"released"})");
  EXPECT_EQ(app.Hear(), Failure("2", "unsupported", "unknown method nope"));
  handler_.started.Receive();
  // One call was released and the ninth took its place: 8 - 1 + 1 = 8.
  EXPECT_EQ(handler_.blocked, 8);

  server_.Close();
  EXPECT_EQ(handler_.blocked, 0);
  EXPECT_EQ(server_.Apps(), 0);
  EXPECT_EQ(app.Hear(), kEnd);
  // The listener is still open, so dialing works, but a closed server hangs up without a word.
  EXPECT_EQ(Connect().Hear(), kEnd);
}

TEST_F(RealPipeTest, ClosingLeavesNoThreadBehind) {
  // Counted after the first exchange, which also starts the threads that the process keeps.
  App busy = Connect();
  ASSERT_TRUE(busy.Greet());
  constexpr size_t kAcceptorReaderAndWriter = 3;
  // What remains is the number of threads that are not the server's: with 7 running now, 4 may be
  // left at the end.
  const size_t others = os::ThreadCount() - kAcceptorReaderAndWriter;

  // With `busy`, this makes a connection in each state that Close has to end: before the hello,
  // idle after it, and in the middle of a call.
  App silent = Connect();
  App idle = Connect();
  ASSERT_TRUE(idle.Greet());
  busy.Say(R"({"id":1,"method":"block"})");
  handler_.started.Receive();

  server_.Close();
  listener_->Close();
  serving_.Join();

  const CancelContext patience = WithTimeout({}, Clock::System(), 30s);
  while (os::ThreadCount() > others && !patience.Done()) std::this_thread::yield();
  EXPECT_LE(os::ThreadCount(), others);
}

TEST_F(RealPipeTest, DropsAClientThatNeverReadsWithoutHoldingUpAnother) {
  App deaf = Connect();
  App attentive = Connect();
  ASSERT_TRUE(deaf.Greet() && attentive.Greet());

  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) {
    server_.Broadcast("state", std::string(8000, 'x'));
    // Hearing each event before the next is sent shows that the unread connection delays nobody.
    ASSERT_GT(attentive.Hear().size(), 8000u);
  }

  // Reads what had been sent before the drop; the text of the read failure has no opening brace
  // and ends the loop.
  int heard = 0;
  while (deaf.Hear().starts_with('{')) ++heard;
  // 500 - 256 = 244, so at most 243 events may have got through to the client that did not read.
  EXPECT_LT(heard, kEvents - 256);
}

class SimulatedPipeTest : public ServerTest {
 protected:
  SimulatedPipeTest()
      : ServerTest(SimulatedClock::kLockstep, std::make_unique<os::FakeListener>()) {}

  App& Connect(const std::string& user) {
    // The reference stays good as more apps connect, because a list does not move its elements.
    App& app = apps_.emplace_back(static_cast<os::FakeListener&>(*listener_).Dial({}, user));
    clock_.Settle();
    return app;
  }

  std::list<App> apps_;
};

TEST_F(SimulatedPipeTest, KeepsTheLastTwoPlacesForNewUsers) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(Connect(std::to_string(i)).Greet());
  // Thirty places are taken. User 0 pays for a second connection with the first, so the count
  // stays at 30.
  EXPECT_TRUE(Connect("0").Greet());
  EXPECT_EQ(apps_.front().Hear(), kEnd);

  // Two new users take places 31 and 32, and a third finds none left.
  EXPECT_TRUE(Connect("30").Greet());
  EXPECT_TRUE(Connect("31").Greet());
  EXPECT_EQ(Connect("32").Hear(), kEnd);
  // User 5 has an older connection to give up and so gets in even now, leaving the count at 32.
  EXPECT_TRUE(Connect("5").Greet());
  EXPECT_EQ(server_.Apps(), 32);
}

TEST_F(SimulatedPipeTest, GivesTenSecondsToSayHelloAndToTakeALine) {
  App& silent = Connect("a");
  App& prompt = Connect("b");
  // One nanosecond short of the limit a hello is still in time; the next nanosecond ends the
  // client that said nothing.
  clock_.Advance(10s - 1ns);
  ASSERT_TRUE(prompt.Greet());
  clock_.Advance(1ns);
  EXPECT_EQ(silent.Hear(), kEnd);

  // After the hello, an hour of silence costs nothing. The ten seconds for a line start only when
  // the second event finds the pipe full.
  clock_.Advance(1h);
  server_.Broadcast("fills the pipe", 1);
  server_.Broadcast("has to wait", 2);
  clock_.Advance(10s - 1ns);
  EXPECT_EQ(server_.Apps(), 1);
  clock_.Advance(1ns);
  EXPECT_EQ(server_.Apps(), 0);
}

}  // namespace
}  // namespace brindlex::ipc
