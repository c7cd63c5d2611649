/*
 * Pins how lines and state records from the pipe are read, and how the store weighs what it reads.
 * The reading tests pass literal text through ReadIncoming or ReadState and check what comes out,
 * refusals included. The store tests share a fixture with a fixed clock, an empty store and a log
 * kept as text. Their steps build on each other within a test: the doubt or topic count left by
 * one call decides what the next returns.
 */
#include "app/bridge/src/state.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace brindlex::bridge {
namespace {

// A complete stats member without outer braces, to be spliced into larger objects. It mixes
// integers, a fraction and a negative number, as all of these must be readable.
constexpr std::string_view kStats = R"("stats":{"rxBytes":0,"txBytes":1,"rxRate":2.5,"txRate":-3})";

// In the format, {{ and }} print single braces. The phase goes in unescaped, so it must not
// contain quotes or backslashes.
std::string StateText(std::string_view phase) {
  return fmt::format(R"({{"phase":"{}",{}}})", phase, kStats);
}

json::Value StateValue(std::string_view phase) { return *json::Parse(StateText(phase)); }

// A null id counts as none, 3.0 is not an integer id, and the largest uint64_t still fits. A
// repeated id is refused, yet a repeated name inside result is not: its last value stays. [] is
// the array form of a record with no members, so it reads as nothing.
TEST(StateTest, ReadsLinesOfTheServiceExactly) {
  const struct {
    std::string_view line;
    std::string_view read;  // "unreadable", or what the line is
  } cases[] = {
      {R"({"id":3,"result":{"b":1,"a":2},"error":{"code":"x"}})", "error 3 x:"},
      {R"({"id":3})", "result 3 null"},
      {R"({"id":3,"result":{"b":1,"a":2,"b":3}})", R"(result 3 {"a":2,"b":3})"},
      {R"({"id":null,"event":"state","data":[1]})", "event state [1]"},
      {R"({"ID":3,"Event":"x","other":{"id":"q"}})", "nothing"},
      {R"(  {"id":18446744073709551615,"result":1}  )", "result 18446744073709551615 1"},
      {R"({"id":"3","result":1})", "unreadable"},
      {R"({"id":-3,"result":1})", "unreadable"},
      {R"({"id":3.0,"result":1})", "unreadable"},
      {R"({"id":3,"id":3,"result":1})", "unreadable"},
      {R"({"id":3,"error":{"code":"x","code":"y"}})", "unreadable"},
      {R"({"id":3,"error":{"message":"no code"}})", "unreadable"},
      {R"({"id":3,"error":"text"})", "unreadable"},
      {R"({"event":7})", "unreadable"},
      {R"({"id":3} x)", "unreadable"},
      {"", "unreadable"},
      {"[]", "nothing"},
  };
  for (const auto& c : cases) {
    const Result<Incoming> incoming = ReadIncoming(c.line);
    std::string read = "unreadable";
    // The error is looked at before the plain id, as an answer carrying both result and error must
    // read as an error.
    if (incoming && incoming->id && incoming->error) {
      read = fmt::format("error {} {}:{}", *incoming->id, incoming->error->code,
                         incoming->error->message);
    } else if (incoming && incoming->id) {
      read = fmt::format("result {} {}", *incoming->id, json::Write(incoming->result));
    } else if (incoming && incoming->event) {
      read = fmt::format("event {} {}", *incoming->event, json::Write(incoming->data));
    } else if (incoming) {
      read = "nothing";
    }
    EXPECT_EQ(read, c.read) << c.line;
  }
}

TEST(StateTest, RefusesNestingDeeperThan128) {
  // The enclosing object is a level too: 127 arrays make 128 levels, which pass, and 128 arrays
  // make 129, which do not.
  for (const size_t depth : {127, 128}) {
    const std::string line =
        R"({"id":1,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    EXPECT_EQ(ReadIncoming(line).has_value(), depth == 127) << depth;
  }
}

TEST(StateTest, ReadsStatesByTheirExactForm) {
  const std::string server = R"("server":{"id":"s","name":"N","country":"DE","premium":false,)"
                             R"("protocols":["vless"],"latencyMs":12.5,"extra":{}})";
  // The array form may end early: the one here has six of the seven members and leaves out error.
  // Stats and protocols are not optional, so leaving out the first or giving null for the second
  // refuses the state. Blocked may also come as an object, but with null as its value.
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {StateText("connected"), true},
      {fmt::format(R"({{"phase":{{"blocked":null}},{}}})", kStats), true},
      {fmt::format(R"({{"phase":"connected",{},{},"x":1}})", server, kStats), true},
      {fmt::format(R"(["connecting",null,"vless",null,null,{{"rxBytes":0,"txBytes":0,)"
                   R"("rxRate":0,"txRate":0}}])"),
       true},
      {StateText("Connected"), false},
      {StateText("unsure"), false},
      {R"({"phase":"connected"})", false},
      {fmt::format(R"({{"phase":{{"blocked":1}},{}}})", kStats), false},
      {fmt::format(R"({{"phase":"connected","server":{{"id":"s","name":"N","country":"DE",)"
                   R"("premium":false,"protocols":null}},{}}})",
                   kStats),
       false},
      {fmt::format(R"({{"phase":"connected","protocol":5,{}}})", kStats), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadState(*json::Parse(c.text)).has_value(), c.readable) << c.text;
  }

  const State state =
      *ReadState(*json::Parse(fmt::format(R"({{"phase":"connected",{},{}}})", server, kStats)));
  EXPECT_EQ(*state.server->latency_ms.digits(), "12.5");
  EXPECT_EQ(*state.stats.rx_bytes.digits(), "0");
  EXPECT_FALSE(state.server->city);
}

TEST(StateTest, ComparesNumbersByKindAndValue) {
  const auto with_rate = [](std::string_view rate) {
    return *ReadState(*json::Parse(fmt::format(
        R"({{"phase":"connected","stats":{{"rxBytes":0,"txBytes":0,"rxRate":{},"txRate":0}}}})",
        rate)));
  };
  EXPECT_EQ(with_rate("1.5"), with_rate("1.50"));
  EXPECT_EQ(with_rate("15"), with_rate("15"));
  // The same amount, but one is an integer and the other floating point, so they differ.
  EXPECT_FALSE(with_rate("1") == with_rate("1.0"));
  EXPECT_FALSE(with_rate("1") == with_rate("2"));
}

class StoreTest : public testing::Test {
 protected:
  std::optional<State> Apply(Origin origin, std::string_view phase, uint64_t id = 0) {
    return ApplyState(store_, origin, id, StateValue(phase), context());
  }
  StoreContext context() { return {.now = now_, .log = log_}; }

  // Well past a default Instant, so that a test can subtract from it.
  Instant now_ = Instant() + 1h;
  std::vector<std::string> lines_;
  LogSink log_ = [this](Level, std::string_view target, std::string_view message) {
    lines_.push_back(fmt::format("{} {}", target, message));
  };
  StateStore store_;
};

TEST_F(StoreTest, AnAnswerOfConnectedIsInDoubtUntilAPushConfirmsIt) {
  EXPECT_EQ(Apply(Origin::kFromHello, "connected")->phase, Phase::kUnsure);
  EXPECT_EQ(Apply(Origin::kFromAnswer, "connected")->phase, Phase::kUnsure);
  EXPECT_EQ(Apply(Origin::kFromEvent, "connected")->phase, Phase::kConnected);
  // Three states gave one line: the two doubtful ones before the push wrote nothing.
  EXPECT_EQ(lines_, std::vector<std::string>{"bridge::state state Connected"});

  // Held and not in doubt: the same phase again changes nothing and says nothing.
  EXPECT_EQ(Apply(Origin::kFromAnswer, "connected")->phase, Phase::kConnected);
  EXPECT_FALSE(store_.in_doubt);
  // Unlike connected, disconnected is believed from an answer without a push.
  EXPECT_EQ(Apply(Origin::kFromAnswer, "disconnected")->phase, Phase::kDisconnected);
  EXPECT_FALSE(store_.in_doubt);
  EXPECT_EQ(lines_.back(), "bridge::state state Disconnected");
}

TEST_F(StoreTest, PushesWaitForTheAnswerOfACheckAfterASleep) {
  Apply(Origin::kFromEvent, "connected");
  store_.in_doubt = true;
  store_.doubt_deadline = now_ + 3s;
  store_.doubt_request_id = 9;
  store_.doubt_after_sleep = true;

  EXPECT_FALSE(Apply(Origin::kFromEvent, "connected"));
  // Answer 8 is not the check's, so the wait for 9 goes on. The answer to 9 ends that wait but
  // still leaves the state unsure; it takes the push after it to confirm connected and clear the
  // deadline.
  EXPECT_EQ(Apply(Origin::kFromAnswer, "connected", /*id=*/8)->phase, Phase::kUnsure);
  EXPECT_TRUE(store_.doubt_after_sleep);
  EXPECT_EQ(Apply(Origin::kFromAnswer, "connected", /*id=*/9)->phase, Phase::kUnsure);
  EXPECT_FALSE(store_.doubt_after_sleep);
  EXPECT_EQ(Apply(Origin::kFromEvent, "connected")->phase, Phase::kConnected);
  EXPECT_FALSE(store_.doubt_deadline);
}

TEST_F(StoreTest, LogsARefusedStateExceptAPushWhileInDoubt) {
  EXPECT_FALSE(ApplyState(store_, Origin::kFromAnswer, 0, StateValue("unsure"), context()));
  store_.in_doubt = true;
  EXPECT_FALSE(ApplyState(store_, Origin::kFromEvent, 0, StateValue("unsure"), context()));
  EXPECT_EQ(lines_, std::vector<std::string>{"bridge::state dropped a state that is not one"});
  EXPECT_FALSE(store_.held_state);
}

TEST_F(StoreTest, NamesTheConnectionRequestWhenThePhaseChanges) {
  // The pair is the request's id and the time it was written, 1500 ms before now_; both end up in
  // the log line.
  store_.connection_request = {{12, now_ - 1500ms}};
  Apply(Origin::kFromEvent, "connecting");
  EXPECT_EQ(lines_.back(), "bridge::state state Connecting, 1500 ms after #12 was written");
}

TEST_F(StoreTest, AnAnswerIsStaleOnceAnEventOrANewerRequestSetItsTopic) {
  LinkRequests link;
  for (uint64_t id = 1; id <= 4; ++id) {
    RegisterPending(link, id, "servers.list", nullptr, now_ + 1min, Waiter(), context());
  }
  // The answer may take the whole minute, but the line must be written within 5 seconds.
  EXPECT_EQ(link.write_queue.front().write_by, now_ + 5s);

  // Three requests were made when the event came; the answer to the third is older than it.
  link.requests_made = 3;
  EXPECT_TRUE(StoreEvent(link, store_, Origin::kFromEvent, 0, 3, "servers", 1, context()));
  // Its count of 3 is not above the 3 that the event left for the topic, so it is stale; the next
  // answer's 4 is above it.
  EXPECT_FALSE(StoreEvent(link, store_, Origin::kFromAnswer, 3, 3, "servers", 2, context()));
  const std::optional<StoredEvent> fourth =
      StoreEvent(link, store_, Origin::kFromAnswer, 4, 4, "servers", 3, context());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(std::get<TopicEvent>(*fourth).data, json::Value(3));
  // A refused state leaves the topic as it was.
  EXPECT_FALSE(StoreEvent(link, store_, Origin::kFromEvent, 0, 9, "state", 1, context()));
  EXPECT_FALSE(link.topic_counts.contains("state"));
}

TEST_F(StoreTest, ATooLongRequestIsRefusedToItsWaiterAndNotCounted) {
  LinkRequests link;
  auto [waiter, slot] = Waiter::Make();
  // The string alone fills kMaxLine, so the request around it is bound to go over.
  const json::Value params = json::Object{{"p", std::string(kMaxLine, 'x')}};
  RegisterPending(link, 1, "account.login", params, now_ + 1min, std::move(waiter), context());
  EXPECT_EQ(link.requests_made, 0u);
  EXPECT_TRUE(link.write_queue.empty());
  const std::optional<Answer> answer = slot->Receive();
  // The first check asks whether an answer came, the second whether it is an error. Otherwise
  // ASSERT ends the test here, before answer is dereferenced below.
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), NewWireError("not_allowed", "request is too long"));
}

}  // namespace
}  // namespace brindlex::bridge
