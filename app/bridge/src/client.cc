/*
 * Keeps one pipe link to the service and carries requests, answers and events over it. Request
 * runs on a caller's thread: it puts a PipeRequest with a Waiter on the link's queue and blocks
 * until an answer, a lost link or the deadline. Run loops on one thread through Attempt, RunLink
 * and DropLink, and only that thread touches the store and the pending requests, so they need no
 * lock. A link's reader and writer threads pass lines and results to it through channels. Callers
 * and the task share the queue pointer, under mutex_, and the atomic id counter.
 */
#include "app/bridge/src/client.h"

#include <fmt/format.h>

#include "app/bridge/src/value.h"
#include "base/thread.h"

namespace brindlex::bridge {
namespace {

// One budget for the whole attempt: opening the pipe, writing the hello and reading its answer.
constexpr auto kAttemptTime = 5s;
constexpr auto kIncompatibleWait = 10s;
constexpr auto kFirstBackoff = 250ms;
constexpr auto kLongestBackoff = 2s;
constexpr auto kSteadyLink = 10s;
constexpr auto kWakeEvery = 1s;
// Shorter than kCheckTime, so a check without an answer drops the link at 3 s, before the 5 s
// deadline its request carries.
constexpr auto kCheckAnswerTime = 3s;
constexpr auto kCheckTime = 5s;
// The loop wakes at least once a second, so more than two seconds between two checks means that
// the thread was not running.
constexpr auto kSleepGap = 2s;
// Up to a second of ordinary time passes between checks, so the forward limit must stay above
// kWakeEvery or normal running would look like a sleep.
constexpr auto kWallForward = 2s;
constexpr auto kWallBackward = 1s;

const WireError kUnavailable{"service_unavailable", "not connected to the service"};
const WireError kTimeout{"timeout", "the service did not answer"};

using LineResult = Result<std::optional<std::string>>;

// How long a held phase may go without word from the service.
std::optional<Duration> QuietLimit(Phase phase) {
  switch (phase) {
    case Phase::kConnected:
      return 5s;
    case Phase::kConnecting:
    case Phase::kReconnecting:
    case Phase::kDisconnecting:
      return 45s;
    default:
      // The other phases may stay silent for as long as they like; only a sleep starts a check in
      // them.
      return std::nullopt;
  }
}

bool IsForwarded(std::string_view event) {
  return event == "state" || event == "account" || event == "servers" || event == "settings";
}

// A hello that leaves a field out and one that sends null end up as the same Hello.
json::Value NullIfAbsent(const json::Value& value) {
  return value.present() ? value : json::Value(nullptr);
}

BridgeEvent ToBridgeEvent(StoredEvent stored) {
  return std::visit([](auto& event) -> BridgeEvent { return std::move(event); }, stored);
}

}  // namespace

bool Hello::operator==(const Hello& other) const {
  return SameValue(version, other.version) && tunnels == other.tunnels && state == other.state &&
         SameValue(settings, other.settings) && SameValue(account, other.account);
}

std::string DebugText(const LinkStatus& status) {
  if (std::holds_alternative<LinkDown>(status)) return "Down";
  if (std::holds_alternative<LinkIncompatible>(status)) return "Incompatible";
  const Hello& hello = std::get<LinkUp>(status).hello;
  return fmt::format(
      "Up(Hello {{ version: {}, tunnels: {}, state: {}, settings: {}, account: {} }})",
      json::Write(hello.version), hello.tunnels ? (*hello.tunnels ? "true" : "false") : "none",
      DebugName(hello.state.phase), json::Write(hello.settings), json::Write(hello.account));
}

void PipeClient::SetQueue(std::shared_ptr<Queue> queue) {
  const std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

Answer PipeClient::Request(uint64_t id, std::string method, json::Value params, Instant deadline) {
  // The method is moved into the queue below, so the log lines need a copy.
  const std::string name = method;
  const Answer answer = [&]() -> Answer {
    std::shared_ptr<Queue> queue;
    {
      const std::lock_guard lock(mutex_);
      // The copy keeps the queue alive if the link drops while this thread waits, and the lock is
      // not held over the blocking calls.
      queue = queue_;
    }
    if (!queue) return tl::unexpected(kUnavailable);

    // One context covers both waits, so time spent waiting for room in a full queue counts against
    // the deadline too.
    const CancelContext ctx({}, clock_, deadline - clock_.Now());
    auto [waiter, slot] = Waiter::Make();
    const Result<> sent = queue->Send(ctx, {.id = id,
                                            .method = std::move(method),
                                            .params = std::move(params),
                                            .deadline = deadline,
                                            .waiter = std::move(waiter)});
    // A failed send means either that the deadline passed or that DropLink closed the queue; the
    // context tells which.
    if (!sent) return tl::unexpected(ctx.Done() ? kTimeout : kUnavailable);
    std::optional<Answer> received = slot->Receive(ctx);
    // What was received may itself be an error from the service. Nothing received means that the
    // deadline passed or the waiter went away with its link.
    if (received) return *std::move(received);
    return tl::unexpected(ctx.Done() ? kTimeout : kUnavailable);
  }();
  if (answer) {
    log_(Level::kInfo, "bridge::client", fmt::format("#{} {} answered", id, name));
  } else {
    log_(Level::kInfo, "bridge::client",
         fmt::format("#{} {} failed: {}", id, name, answer.error().code));
  }
  return answer;
}

Instant NextDeadline(const StateStore& store, Instant now) {
  // Before a link's first check there is no last wake, so the result is now and RunChecks takes
  // its first clock readings at once.
  const Instant base = store.last_wake_at ? *store.last_wake_at + kWakeEvery : now;
  // While a check is outstanding the quiet limit is left out. It may already have passed, and a
  // due time in the past would make RunLink spin until the answer came.
  if (store.doubt_deadline) return std::min(base, *store.doubt_deadline);
  if (store.held_state) {
    if (const std::optional<Duration> limit = QuietLimit(store.held_state->phase)) {
      return std::min(base, store.last_state_at + *limit);
    }
  }
  return base;
}

// One live link. The reader and the writer are threads of their own, because the pipe blocks;
// the task's loop alone touches the requests and the store.
struct ConnectionTask::Link {
  Link(const Context& task, std::unique_ptr<os::Connection> opened, FrameReader read_so_far)
      : connection(std::move(opened)), reader(std::move(read_so_far)), ctx(task) {}

  void Start() {
    reader_thread = Thread("app.pipe.read", [this] {
      while (true) {
        LineResult line = ReadFrameLine(*connection, reader, ctx);
        // An error or the end of the stream is still sent before the thread ends, because that is
        // how RunLink learns that the link is gone.
        const bool last = !line || !*line;
        if (!lines.Send(ctx, std::move(line)) || last) return;
      }
    });
    writer_thread = Thread("app.pipe.write", [this] {
      while (std::optional<Bytes> bytes = to_write.Receive(ctx)) {
        Result<> written = connection->Write(ctx, *bytes);
        const bool failed = !written;
        if (!writes.Send(ctx, std::move(written)) || failed) return;
      }
    });
  }

  // Cancel and Close come before the joins, as either thread may be blocked on a channel or the
  // pipe. Both threads use this object's members, so they must have ended before it is destroyed.
  void Stop() {
    ctx.Cancel();
    connection->Close();
    reader_thread.Join();
    writer_thread.Join();
  }

  std::unique_ptr<os::Connection> connection;
  FrameReader reader;  // the reader thread's
  CancelContext ctx;
  // Shared with callers inside PipeClient::Request, who may hold it for a moment after the link
  // has gone.
  std::shared_ptr<PipeClient::Queue> queue =
      std::make_shared<PipeClient::Queue>(PipeClient::kQueueSize);
  LinkRequests requests;
  bool writing = false;  // the front line is with the writer
  Instant up_at;
  Channel<LineResult> lines;
  Channel<Bytes> to_write{1};
  Channel<Result<>> writes;
  Thread reader_thread;
  Thread writer_thread;
};

ConnectionTask::ConnectionTask(Clock& clock, Endpoint& endpoint, PipeClient& client,
                               BridgeListener& listener, LogSink log, std::string identity)
    : clock_(clock),
      endpoint_(endpoint),
      client_(client),
      listener_(listener),
      log_(std::move(log)),
      identity_(std::move(identity)) {
  store_.last_state_at = clock_.Now();
}

void ConnectionTask::Run(const Context& ctx) {
  while (!ctx.Done()) {
    std::unique_ptr<Link> link;
    const Outcome outcome = Attempt(ctx, link);
    if (outcome == Outcome::kUp) {
      RunLink(ctx, *link);
      DropLink(*link);
      link.reset();
      if (ctx.Done()) return;
    }
    const LinkStatus status =
        outcome == Outcome::kIncompatible ? LinkStatus(LinkIncompatible{}) : LinkStatus(LinkDown{});
    // Repeated failures are told once. DropLink clears previous_, so the loss of a live link is
    // always told.
    if (!previous_ || *previous_ != status) {
      Info("not connected to the service: " + DebugText(status));
      Tell(status);
    }
    const Duration wait = outcome == Outcome::kIncompatible ? kIncompatibleWait : backoff_;
    // Doubled after the wait was chosen: failures in a row wait 250 ms, 500 ms, 1 s, then 2 s each
    // time. An incompatible service doubles it too, although that wait is fixed.
    backoff_ = std::min<Duration>(backoff_ * 2, kLongestBackoff);
    previous_ = status;
    if (!clock_.Sleep(ctx, wait)) return;
  }
}

ConnectionTask::Outcome ConnectionTask::Attempt(const Context& ctx, std::unique_ptr<Link>& link) {
  const CancelContext attempt(ctx, clock_, kAttemptTime);
  Result<std::unique_ptr<os::Connection>> opened = endpoint_.Open(attempt);
  if (!opened) return Outcome::kDown;
  std::unique_ptr<os::Connection> connection = *std::move(opened);

  {
    Result<WipedLine> hello =
        WriteRequestLine(0, "hello", json::Object{{"client", identity_}, {"protocol", 1}});
    if (!hello || !connection->Write(attempt, AsBytes(hello->view()))) return Outcome::kDown;
  }

  FrameReader reader;
  json::Value result;
  while (true) {
    LineResult line = ReadFrameLine(*connection, reader, attempt);
    if (!line || !*line) return Outcome::kDown;
    Result<Incoming> incoming = ReadIncoming(**line);
    // Events and unreadable lines ahead of the hello's answer are skipped; the attempt's time
    // limit ends the loop if no answer comes.
    if (!incoming || incoming->id != 0) continue;
    if (incoming->error) {
      return incoming->error->code == "unsupported" ? Outcome::kIncompatible : Outcome::kDown;
    }
    result = std::move(incoming->result);
    break;
  }
  const json::Value& protocol = result["protocol"];
  if (!protocol.digits() || *protocol.digits() != "1") return Outcome::kIncompatible;

  std::optional<State> state = ApplyState(store_, Origin::kFromHello, 0, result["state"], Now());
  if (!state) return Outcome::kDown;
  Info(fmt::format("connected to the service, {}", DebugName(state->phase)));

  Hello hello{.version = NullIfAbsent(result["version"]),
              .tunnels = std::nullopt,
              .state = *std::move(state),
              .settings = NullIfAbsent(result["settings"]),
              .account = NullIfAbsent(result["account"])};
  if (const bool* tunnels = result["tunnels"].boolean()) hello.tunnels = *tunnels;

  // The reader moves along because it may already hold bytes that followed the hello's answer. The
  // link gets ctx rather than the attempt's context, which ends after five seconds.
  link = std::make_unique<Link>(ctx, std::move(connection), std::move(reader));
  // Set before the listener is told, so a request another thread makes on hearing of the link
  // finds a queue.
  client_.SetQueue(link->queue);
  Tell(LinkStatus(LinkUp{std::move(hello)}));
  link->up_at = clock_.Now();
  link->Start();
  return Outcome::kUp;
}

void ConnectionTask::RunLink(const Context& ctx, Link& link) {
  Alarm wake(clock_);
  while (true) {
    std::deque<QueuedLine>& queue = link.requests.write_queue;
    if (!link.writing && !queue.empty()) {
      const QueuedLine& front = queue.front();
      // One line at a time is with the writer, and it stays at the front of the queue until the
      // writer reports back. If the send is refused, the next pass tries again.
      link.writing = link.to_write.TrySend(AsBytes(front.line.view()).subspan(front.written));
    }
    Instant due = NextDeadline(store_, clock_.Now());
    if (!queue.empty()) due = std::min(due, queue.front().write_by);
    wake.Reset(due - clock_.Now());

    std::optional<LineResult> line;
    std::optional<Result<>> written;
    std::optional<PipeRequest> request;
    const Chosen chosen = Select(ctx, link.lines.Receiving(line), link.writes.Receiving(written),
                                 link.queue->Receiving(request), wake);
    if (chosen.Is(ctx)) return;
    // Checks run before the chosen item is handled, so a state push that waited through a sleep
    // meets a check that has already started.
    if (RunChecks(link)) return;

    if (chosen.Is(link.lines)) {
      // The three levels are a closed channel, a failed read and the end of the stream; each ends
      // the link.
      if (!line || !*line || !**line) return;
      HandleLine(link, ***line);
    } else if (chosen.Is(link.writes)) {
      if (!written || !*written) return;
      link.writing = false;
      queue.pop_front();  // the line wipes itself
    } else if (chosen.Is(*link.queue)) {
      if (!request) return;
      HandleRequest(link, *std::move(request));
    }
  }
}

bool ConnectionTask::RunChecks(Link& link) {
  const Instant now = clock_.Now();
  const WallTime wall = clock_.WallNow();
  const std::deque<QueuedLine>& queue = link.requests.write_queue;
  if (!queue.empty() && now >= queue.front().write_by) return true;
  if (store_.doubt_deadline && now >= *store_.doubt_deadline) {
    Info("the service did not say its state");
    return true;
  }

  bool slept = false;
  // The steady clock can stand still during a sleep, so the wall clock is compared as well. With a
  // last wake at 100 s, a check at 102.5 s counts as a sleep, and so does a wall clock set back by
  // 1.5 s. The first check of a link has nothing to compare with.
  if (store_.last_wake_at) {
    const Duration moved = wall - store_.last_wall_clock;
    slept =
        now - *store_.last_wake_at > kSleepGap || moved > kWallForward || -moved > kWallBackward;
  }
  store_.last_wake_at = now;
  store_.last_wall_clock = wall;

  const bool outstanding = store_.doubt_deadline.has_value();
  bool quiet = false;
  if (!outstanding && store_.held_state) {
    const std::optional<Duration> limit = QuietLimit(store_.held_state->phase);
    quiet = limit && now >= store_.last_state_at + *limit;
  }
  // A sleep restarts an outstanding check, whose answer may be from before it. Silence does not,
  // since each restart would move the deadline and a silent service would never be dropped.
  if ((outstanding && slept) || (!outstanding && (quiet || slept))) {
    StartDoubtCheck(link, quiet, slept);
  }
  return false;
}

void ConnectionTask::StartDoubtCheck(Link& link, bool quiet, bool slept) {
  const Instant now = clock_.Now();
  // Silence puts any held phase in doubt, but a sleep does so only for a connected one.
  if (quiet || (store_.held_state && store_.held_state->phase == Phase::kConnected)) {
    store_.in_doubt = true;
  }
  const uint64_t id = client_.NextId();
  store_.doubt_deadline = now + kCheckAnswerTime;
  store_.doubt_request_id = id;
  store_.doubt_after_sleep = slept;
  Info("the service went quiet or the computer slept");
  // No caller waits for this answer; HandleLine finds the topic from the method name and stores
  // the state.
  RegisterPending(link.requests, id, "state.get", json::Object{}, now + kCheckTime, Waiter(),
                  Now());
  if (std::optional<State> state = StateForPage(store_)) Tell(StateEvent{*std::move(state)});
}

void ConnectionTask::HandleLine(Link& link, const std::string& line) {
  Result<Incoming> incoming = ReadIncoming(line);
  if (!incoming) return;
  LinkRequests& requests = link.requests;
  if (incoming->id) {
    const auto entry = requests.pending.find(*incoming->id);
    // The entry may be gone because HandleRequest cleared it after its caller gave up.
    if (entry == requests.pending.end()) return;
    PendingRequest pending = std::move(entry->second);
    requests.pending.erase(entry);
    if (incoming->error) {
      pending.waiter.Give(tl::unexpected(*std::move(incoming->error)));
      return;
    }
    // An answer that carries a topic also goes to the store and the listener, before the caller
    // gets it.
    if (const std::optional<std::string> topic = TopicOfMethod(pending.method)) {
      if (std::optional<StoredEvent> event =
              StoreEvent(requests, store_, Origin::kFromAnswer, *incoming->id, pending.count,
                         *topic, incoming->result, Now())) {
        Tell(ToBridgeEvent(*std::move(event)));
      }
    }
    pending.waiter.Give(std::move(incoming->result));
    return;
  }
  if (!incoming->event || !IsForwarded(*incoming->event)) return;
  if (std::optional<StoredEvent> event =
          StoreEvent(requests, store_, Origin::kFromEvent, 0, requests.requests_made,
                     *incoming->event, incoming->data, Now())) {
    Tell(ToBridgeEvent(*std::move(event)));
  }
}

void ConnectionTask::HandleRequest(Link& link, PipeRequest request) {
  // Entries whose callers stopped waiting are cleared whenever a new request arrives, so they do
  // not pile up on a long link.
  std::erase_if(link.requests.pending,
                [](const auto& entry) { return entry.second.waiter.abandoned(); });
  const Instant now = clock_.Now();
  // A request can outlive its deadline in the queue; sending it then would make the service do
  // work that nobody waits for.
  if (request.waiter.abandoned() || now >= request.deadline) return;
  if (request.method.starts_with("connection.")) store_.connection_request = {request.id, now};
  RegisterPending(link.requests, request.id, std::move(request.method), request.params,
                  request.deadline, std::move(request.waiter), Now());
}

void ConnectionTask::DropLink(Link& link) {
  // New requests are turned away first, then blocked senders fail and queued requests are
  // discarded. The threads stop before the requests are cleared, because the writer may still be
  // busy with the front line.
  client_.SetQueue(nullptr);
  link.queue->Close();
  while (link.queue->TryReceive()) {
  }
  link.Stop();
  link.requests = {};  // every waiter still pending hears that the link has gone

  // Otherwise the time between two links would count as a sleep, and a check deadline that has
  // passed would drop the next link at once.
  store_.last_wake_at.reset();
  store_.doubt_deadline.reset();
  if (store_.held_state && store_.held_state->phase == Phase::kConnected) store_.in_doubt = true;
  // A link that lasted 9 s keeps the raised back-off, one that lasted 10 s starts again at 250 ms.
  if (clock_.Now() - link.up_at >= kSteadyLink) backoff_ = kFirstBackoff;
  previous_.reset();
}

}  // namespace brindlex::bridge
