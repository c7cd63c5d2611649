/*
 * Runs a ConnectionTask on its own thread against a fake pipe, with each test playing the service
 * through a Peer. Time is simulated and passes as the tests advance it, so waits can be compared
 * with exact durations. Accept and Connect bring up a link, Ask runs a blocking request on another
 * thread, and NextEvent advances the clock until the task tells its listener something. Requests
 * and the task's own checks draw ids from one counter that starts at 1, so the expected lines
 * depend on the order in which a test causes them.
 */
#include "app/bridge/src/client.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "base/thread.h"
#include "os/testing/fake_pipe.h"

namespace brindlex::bridge {
namespace {

// Compared as exact text. The client value must match the identity that the fixture gives to
// task_.
constexpr std::string_view kHello =
    R"({"id":0,"method":"hello","params":{"client":"app/0.1.8","protocol":1}})";
constexpr std::string_view kStats = R"({"rxBytes":0,"txBytes":0,"rxRate":0,"txRate":0})";

std::string StateOf(std::string_view phase) {
  return fmt::format(R"({{"phase":"{}","stats":{}}})", phase, kStats);
}
// There is no tunnels field, so Hello::tunnels stays empty on these links.
std::string HelloAnswer(std::string_view phase) {
  return fmt::format(R"({{"id":0,"result":{{"protocol":1,"version":"1.0","state":{},)"
                     R"("settings":{{"killSwitch":"off"}},"account":null}}}})",
                     StateOf(phase));
}
std::string StatePush(std::string_view phase) {
  return fmt::format(R"({{"event":"state","data":{}}})", StateOf(phase));
}

// The service's end of one connection, driven by the test.
struct Peer {
  std::unique_ptr<os::Connection> connection;
  FrameReader reader;

  std::string Read() {
    Result<std::optional<std::string>> line = ReadFrameLine(*connection, reader, {});
    // A failed read and a closed pipe both give this text, so a test that expected a line fails on
    // the comparison.
    return line && *line ? **line : "<end>";
  }
  void Send(std::string_view line) {
    // ReadFrameLine on the other side waits for the newline, so each call delivers one whole line.
    EXPECT_OK(connection->Write({}, AsBytes(std::string(line) + "\n")));
  }
};

// Opens connections to the fake listener and notes when each attempt was made.
class FakeEndpoint final : public Endpoint {
 public:
  explicit FakeEndpoint(Clock& clock) : clock_(clock) {}

  Result<std::unique_ptr<os::Connection>> Open(const Context& ctx) override {
    {
      // The time is noted before the attempt is refused or dialled, so failed attempts count too.
      // The lock ends before Dial, which may block while the test thread calls attempts().
      const std::lock_guard lock(mutex_);
      attempts_.push_back(clock_.Now());
    }
    if (refuse_owner) return kErrNotOwnedBySystem;
    return listener.Dial(ctx, "app");
  }

  std::vector<Instant> attempts() const {
    const std::lock_guard lock(mutex_);
    return attempts_;
  }

  os::FakeListener listener;
  // Atomic because the test sets it while the task's thread may be reading it in Open.
  std::atomic<bool> refuse_owner = false;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Instant> attempts_;
};

class Events final : public BridgeListener {
 public:
  // TrySend does not hold up the task's thread when a test is slow to read; the queue has far more
  // room than these tests use.
  void OnBridgeEvent(BridgeEvent event) override { queue.TrySend(std::move(event)); }

  // The kind of the next event, with the phase of a state: "up Unsure", "state Connected".
  static std::string Describe(const BridgeEvent& event) {
    if (const auto* status = std::get_if<LinkStatus>(&event)) {
      if (const auto* up = std::get_if<LinkUp>(status)) {
        return fmt::format("up {}", DebugName(up->hello.state.phase));
      }
      return DebugText(*status);
    }
    if (const auto* state = std::get_if<StateEvent>(&event)) {
      return fmt::format("state {}", DebugName(state->state.phase));
    }
    const auto& topic = std::get<TopicEvent>(event);
    return fmt::format("{} {}", topic.name, json::Write(topic.data));
  }

  Channel<BridgeEvent> queue{1000};
};

class ConnectionTaskTest : public testing::Test {
 protected:
  ConnectionTaskTest() {
    // Started in the constructor's body, when every member that the task refers to has been built.
    task_thread_ = Thread([this] { task_.Run(running_); });
  }
  ~ConnectionTaskTest() override {
    // Cancelling ends the task's waits and closing the listener ends a dial in progress. The join
    // must come last and still happen here, before the members the task uses are destroyed.
    running_.Cancel();
    endpoint_.listener.Close();
    task_thread_.Join();
  }

  // Lets time pass until the task tells the shell something.
  std::string NextEvent(Duration limit = 1min) {
    clock_.AdvanceUntil([this] { return events_.queue.size() > 0; }, limit);
    std::optional<BridgeEvent> event = events_.queue.TryReceive();
    // With no event inside the limit the result is "nothing", which lets a test assert silence
    // over a stretch of time.
    return event ? Events::Describe(*event) : "nothing";
  }

  Peer Accept() {
    std::optional<Result<std::unique_ptr<os::Connection>>> accepted;
    // Accept blocks until the task dials, and the task may be sleeping in its back-off, so this
    // thread has to keep the clock moving meanwhile.
    const Thread acceptor([&] { accepted = endpoint_.listener.Accept(); });
    clock_.AdvanceUntil([&] { return !acceptor.running(); }, 1min);
    return {Must(*std::move(accepted)), FrameReader()};
  }

  // A link whose hello was answered with `phase`.
  Peer Connect(std::string_view phase = "disconnected") {
    Peer peer = Accept();
    EXPECT_EQ(peer.Read(), kHello);
    peer.Send(HelloAnswer(phase));
    return peer;
  }

  // Runs a request on a thread of its own; its answer is in `answer` once the thread is done.
  Thread Ask(std::optional<Answer>& answer, std::string method, Duration timeout = 10s) {
    // Taken on the test's thread, so ids follow the order of the Ask calls and not the order in
    // which the threads happen to run.
    const uint64_t id = client_.NextId();
    return Thread([this, &answer, id, method = std::move(method), timeout] {
      answer = client_.Request(id, method, json::Object{}, clock_.Now() + timeout);
    });
  }

  // The order of these members matters: the client and the task hold references to ones declared
  // above them, and members are destroyed in reverse.
  SimulatedClock clock_{SimulatedClock::kLockstep};
  FakeEndpoint endpoint_{clock_};
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  LogSink sink_ = [this](Level, std::string_view target, std::string_view message) {
    const std::lock_guard lock(log_mutex_);
    log_.push_back(fmt::format("{} {}", target, message));
  };
  PipeClient client_{clock_, sink_};
  Events events_;
  ConnectionTask task_{clock_, endpoint_, client_, events_, sink_, "app/0.1.8"};
  CancelContext running_;
  Thread task_thread_;
};

TEST_F(ConnectionTaskTest, SaysHelloThenRoutesAnswersAndEvents) {
  Peer peer = Accept();
  EXPECT_EQ(peer.Read(), kHello);
  peer.Send(StatePush("connected"));  // before the hello's answer, so not heard
  peer.Send(HelloAnswer("connected"));
  EXPECT_EQ(NextEvent(), "up Unsure") << "an answer of connected waits for a push";

  // An answer to an unknown id, an unreadable line and an event that is not forwarded must all
  // pass without an event or a lost link. The push after them shows that the link still works.
  peer.Send(R"({"id":99,"result":{}})");
  peer.Send("rubbish");
  peer.Send(R"({"event":"unknown","data":1})");
  peer.Send(StatePush("connected"));
  EXPECT_EQ(NextEvent(), "state Connected");

  std::optional<Answer> answer;
  Thread asking = Ask(answer, "servers.list");
  EXPECT_EQ(peer.Read(), R"({"id":1,"method":"servers.list","params":{}})");
  peer.Send(R"({"id":1,"result":[{"id":"s"}]})");
  // The listener hears the list as an event as well as the caller getting it, because the method
  // has a topic.
  EXPECT_EQ(NextEvent(), R"(servers [{"id":"s"}])");
  asking.Join();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(json::Write(**answer), R"([{"id":"s"}])");

  Thread failing = Ask(answer, "account.login");
  EXPECT_EQ(peer.Read(), R"({"id":2,"method":"account.login","params":{}})");
  peer.Send(R"({"id":2,"error":{"code":"invalid_credentials","message":"no"}})");
  failing.Join();
  EXPECT_EQ(answer->error(), NewWireError("invalid_credentials", "no"));
  // A failed request gives its error to the caller alone.
  EXPECT_EQ(events_.queue.size(), 0u);
}

TEST_F(ConnectionTaskTest, AQuietServiceIsCheckedAndDroppedWhenItStaysSilent) {
  Peer peer = Connect("connected");
  EXPECT_EQ(NextEvent(), "up Unsure");
  peer.Send(StatePush("connected"));
  EXPECT_EQ(NextEvent(), "state Connected");

  // Measured from the push: the connected phase may be quiet for 5 s, then the check has 3 s to be
  // answered, so the link drops at 8 s.
  const Instant pushed = clock_.Now();
  EXPECT_EQ(NextEvent(), "state Unsure");
  EXPECT_EQ(clock_.Now() - pushed, 5s);
  EXPECT_EQ(peer.Read(), R"({"id":1,"method":"state.get","params":{}})");
  EXPECT_EQ(NextEvent(), "Down");
  EXPECT_EQ(clock_.Now() - pushed, 8s);

  // The state stays in doubt over the reconnection, until a push confirms it.
  peer = Connect("connected");
  EXPECT_EQ(NextEvent(), "up Unsure");
  peer.Send(StatePush("connected"));
  EXPECT_EQ(NextEvent(), "state Connected");
}

TEST_F(ConnectionTaskTest, AnAnsweredCheckKeepsTheLink) {
  Peer peer = Connect("connecting");
  EXPECT_EQ(NextEvent(), "up Connecting");
  // The quiet limit while connecting is 45 s, which fits inside NextEvent's default minute.
  EXPECT_EQ(NextEvent(), "state Unsure");
  EXPECT_EQ(peer.Read(), R"({"id":1,"method":"state.get","params":{}})");
  peer.Send(R"({"id":1,"result":)" + StateOf("disconnected") + "}");
  EXPECT_EQ(NextEvent(), "state Disconnected");
  // QuietLimit has no value for this phase, so ten minutes of silence start no further check.
  EXPECT_EQ(NextEvent(10min), "nothing") << "a disconnected service may stay quiet";
}

TEST_F(ConnectionTaskTest, ASleepStartsACheckInAnyPhase) {
  Peer peer = Connect("disconnected");
  EXPECT_EQ(NextEvent(), "up Disconnected");
  // Gives the loop time for its first checks, so it holds clock readings to compare the sleep
  // with.
  clock_.Advance(1500ms);
  clock_.Suspend(1min);
  EXPECT_EQ(NextEvent(), "state Disconnected") << "not in doubt while disconnected";
  EXPECT_EQ(peer.Read(), R"({"id":1,"method":"state.get","params":{}})");
  peer.Send(StatePush("connecting"));  // may predate the sleep, so not heard
  peer.Send(R"({"id":1,"result":)" + StateOf("disconnected") + "}");
  EXPECT_EQ(NextEvent(), "state Disconnected");
  // With the check answered, the same push that was ignored a moment ago is heard.
  peer.Send(StatePush("connecting"));
  EXPECT_EQ(NextEvent(), "state Connecting");
}

TEST_F(ConnectionTaskTest, AWallClockJumpCountsAsASleep) {
  const struct {
    Duration jump;
    // Both limits are exclusive: exactly one second back or two seconds forward is no sleep, while
    // a millisecond beyond two seconds is.
    bool sleep;
  } cases[] = {{-1500ms, true}, {-1s, false}, {2s, false}, {2001ms, true}};
  Peer peer = Connect("disconnected");
  EXPECT_EQ(NextEvent(), "up Disconnected");
  uint64_t id = 0;
  for (const auto& c : cases) {
    // The wake has just stored both clocks, so the loop measures the jump alone. Had 0.9 s passed
    // since then, the 2 s case would read as 2.9 s and start a check.
    clock_.Advance(1s);  // the link's once-a-second wake has passed
    // A line right after the jump makes the task look at the clocks before any time passes.
    clock_.SetWall(clock_.WallNow() + c.jump);
    // The event is not forwarded, so its one effect is to wake the loop, which runs its checks
    // before it looks at the line.
    peer.Send(R"({"event":"ignored"})");
    if (c.sleep) {
      EXPECT_EQ(peer.Read(), fmt::format(R"({{"id":{},"method":"state.get","params":{{}}}})", ++id))
          << FormatDuration(c.jump);
      EXPECT_EQ(NextEvent(), "state Disconnected") << "sent when the check went out";
      peer.Send(fmt::format(R"({{"id":{},"result":{}}})", id, StateOf("disconnected")));
      EXPECT_EQ(NextEvent(), "state Disconnected") << "the check's answer";
    }
    clock_.Settle();
    EXPECT_EQ(events_.queue.size(), 0u) << FormatDuration(c.jump);
  }
}

TEST_F(ConnectionTaskTest, BacksOffWhileTheServiceIsAbsentAndTellsTheShellOnce) {
  // Every dial now fails at once, so the gaps between attempts are the back-off waits alone.
  endpoint_.listener.Close();
  EXPECT_EQ(NextEvent(), "Down");
  clock_.AdvanceUntil([this] { return endpoint_.attempts().size() == 6; }, 1min);
  const std::vector<Instant> attempts = endpoint_.attempts();
  std::vector<Duration> gaps;
  for (size_t i = 1; i < attempts.size(); ++i) gaps.push_back(attempts[i] - attempts[i - 1]);
  // Six attempts leave five gaps: the wait doubles from 250 ms and stays at 2 s once it gets
  // there.
  EXPECT_EQ(gaps, (std::vector<Duration>{250ms, 500ms, 1s, 2s, 2s}));
  EXPECT_EQ(events_.queue.size(), 0u);
}

TEST_F(ConnectionTaskTest, AnIncompatibleServiceIsRetriedEveryTenSeconds) {
  Peer peer = Accept();
  EXPECT_EQ(peer.Read(), kHello);
  peer.Send(R"({"id":0,"error":{"code":"unsupported"}})");
  EXPECT_EQ(NextEvent(), "Incompatible");
  const Instant refused = clock_.Now();
  peer = Accept();
  // The fixed wait for an incompatible service applies here, not the back-off, which would have
  // been 250 ms.
  EXPECT_EQ(clock_.Now() - refused, 10s);
  EXPECT_EQ(peer.Read(), kHello);
  // The second refusal takes the other path, a good answer with the wrong protocol number, and
  // must give the same status.
  peer.Send(R"({"id":0,"result":{"protocol":2}})");
  // The next attempt comes after 10 s and nobody answers it, so its 5 s would run out as "Down" at
  // 15 s. The limit has to end before that.
  EXPECT_EQ(NextEvent(11s), "nothing") << "the status did not change";
  {
    // The task is still running and may write to the log at the same time.
    const std::lock_guard lock(log_mutex_);
    EXPECT_EQ(std::count(log_.begin(), log_.end(),
                         "bridge::client not connected to the service: Incompatible"),
              1);
  }
}

TEST_F(ConnectionTaskTest, RefusesAPipeThatTheSystemDoesNotOwn) {
  endpoint_.refuse_owner = true;
  EXPECT_EQ(NextEvent(), "Down");
  // Many refused attempts fit into these ten seconds, and none of them repeats the status.
  EXPECT_EQ(NextEvent(10s), "nothing");
}

TEST_F(ConnectionTaskTest, ALostLinkFailsPendingRequestsAtOnce) {
  Peer peer = Connect();
  EXPECT_EQ(NextEvent(), "up Disconnected");
  std::optional<Answer> answer;
  Thread asking = Ask(answer, "account.get", 1min);
  EXPECT_EQ(peer.Read(), R"({"id":1,"method":"account.get","params":{}})");
  const Instant asked = clock_.Now();
  peer.connection->Close();
  asking.Join();
  // No time has passed, so the failure came from the dropped link and not from the request's
  // one-minute deadline.
  EXPECT_EQ(clock_.Now(), asked);
  EXPECT_EQ(answer->error(), NewWireError("service_unavailable", "not connected to the service"));
  // The task tells this after DropLink has taken the queue away, so the request below is sure to
  // find no link.
  EXPECT_EQ(NextEvent(), "Down");

  // Without a link a request fails at once.
  Thread refused = Ask(answer, "account.get");
  refused.Join();
  EXPECT_EQ(answer->error().code, "service_unavailable");
}

TEST_F(ConnectionTaskTest, AnUnansweredRequestTimesOut) {
  Peer peer = Connect();
  EXPECT_EQ(NextEvent(), "up Disconnected");
  std::optional<Answer> answer;
  Thread asking = Ask(answer, "settings.get", 10s);
  EXPECT_EQ(peer.Read(), R"({"id":1,"method":"settings.get","params":{}})");
  // A disconnected service has no quiet limit, so the link stays up and the request's own deadline
  // is what ends the wait.
  clock_.AdvanceUntil([&] { return !asking.running(); }, 1min);
  asking.Join();
  EXPECT_EQ(answer->error(), NewWireError("timeout", "the service did not answer"));
}

TEST_F(ConnectionTaskTest, AServiceThatStopsReadingIsLeftOnceALineWaitsFiveSeconds) {
  Peer peer = Connect();
  EXPECT_EQ(NextEvent(), "up Disconnected");
  // The pipe takes the first line; the second waits for a reader that never comes.
  std::optional<Answer> first;
  std::optional<Answer> second;
  const Instant asked = clock_.Now();
  Thread asking = Ask(first, "servers.list", 1min);
  Thread waiting = Ask(second, "account.get", 1min);
  EXPECT_EQ(NextEvent(), "Down");
  // Both requests allow a minute, so the five seconds are the waiting line's write_by, which
  // RunChecks finds has passed.
  EXPECT_EQ(clock_.Now() - asked, 5s);
  clock_.AdvanceUntil([&] { return !asking.running() && !waiting.running(); }, 2min);
  asking.Join();
  waiting.Join();
  for (const std::optional<Answer>* answer : {&first, &second}) {
    EXPECT_EQ((*answer)->error(),
              NewWireError("service_unavailable", "not connected to the service"));
  }
}

TEST_F(ConnectionTaskTest, ALineTooLongEndsTheLink) {
  Peer peer = Connect();
  EXPECT_EQ(NextEvent(), "up Disconnected");
  // A write can block until the task reads, so the flood needs its own thread. It sends just over
  // kMaxLine without a newline, or stops early when the task closes the pipe.
  const Thread flood([&] {
    const std::string chunk(64 * 1024, 'x');
    for (size_t sent = 0; sent <= kMaxLine; sent += chunk.size()) {
      if (!peer.connection->Write({}, AsBytes(chunk))) return;
    }
  });
  EXPECT_EQ(NextEvent(), "Down");
}

TEST_F(ConnectionTaskTest, OnlyASteadyLinkResetsTheBackoff) {
  // Two failed attempts raise the back-off to a second.
  endpoint_.refuse_owner = true;
  // The first failure waits 250 ms and the second 500 ms, which leaves the back-off at 1 s for the
  // first link below.
  clock_.AdvanceUntil([this] { return endpoint_.attempts().size() == 2; }, 1min);
  endpoint_.refuse_owner = false;
  EXPECT_EQ(NextEvent(), "Down");

  // The 9 s link is too short to reset anything, so the wait is 1 s and the back-off doubles to 2
  // s. The 10 s link just reaches kSteadyLink and brings it back to 250 ms.
  const struct {
    Duration lived;
    Duration next_wait;
  } cases[] = {{9s, 1s}, {10s, 250ms}};
  for (const auto& c : cases) {
    Peer peer = Connect();
    EXPECT_EQ(NextEvent(), "up Disconnected");
    clock_.Advance(c.lived);
    peer.connection->Close();
    EXPECT_EQ(NextEvent(), "Down");
    const Instant dropped = clock_.Now();
    clock_.AdvanceUntil([&] { return endpoint_.attempts().back() > dropped; }, 1min);
    EXPECT_EQ(endpoint_.attempts().back() - dropped, c.next_wait) << FormatDuration(c.lived);
  }
}

}  // namespace
}  // namespace brindlex::bridge
