/*
 * Reads JSON lines from the pipe into typed records and keeps what the program holds to be the
 * service's state. StoreEvent takes a topic's value, drops an answer that is no newer than what
 * the topic already has, and passes "state" values to ApplyState. ApplyState decides whether a
 * reported state raises or settles doubt, and StateForPage shows doubt as kUnsure. RegisterPending
 * numbers the requests, and StoreEvent compares such numbers. The current time and the log come in
 * through StoreContext, so nothing here reads a clock.
 */
#include "app/bridge/src/state.h"

#include <fmt/format.h>
#include <array>
#include <span>

#include "app/bridge/src/value.h"

namespace brindlex::bridge {
namespace {

constexpr size_t kMaxDepth = 128;
constexpr auto kQueueTime = 5s;

const Error kErrUnreadable{"not a record of the pipe"};

// Indexed by the numeric value of Phase, so both tables must follow its order; "unsure" must stay
// last, as ReadPhase skips the last entry.
constexpr std::array<std::string_view, 7> kWireTexts = {
    "disconnected",  "connecting", "connected", "reconnecting",
    "disconnecting", "blocked",    "unsure"};
constexpr std::array<std::string_view, 7> kDebugNames = {
    "Disconnected",  "Connecting", "Connected", "Reconnecting",
    "Disconnecting", "Blocked",    "Unsure"};

// The members of one record, found by exact name or by position.
template <size_t N>
class Members {
 public:
  // The result holds pointers into `in`, which must outlive it; the values are not copied.
  static Result<Members> Of(const json::Value& in, const std::array<std::string_view, N>& names,
                            bool refuse_repeats) {
    Members found;
    // An array is matched by position: with the names "code" and "message", ["x"] gives a code and
    // no message. Fewer elements than names are accepted here, more are refused.
    if (const json::Array* elements = in.array()) {
      if (elements->size() > N) return kErrUnreadable;
      for (size_t i = 0; i < elements->size(); ++i) found.values_[i] = &(*elements)[i];
      return found;
    }
    const json::Object* members = in.object();
    if (!members) return kErrUnreadable;
    // Names outside the list are ignored. Without `refuse_repeats` the last of several equal names
    // wins.
    for (const json::Member& member : *members) {
      for (size_t i = 0; i < N; ++i) {
        if (member.name != names[i]) continue;
        if (found.values_[i] && refuse_repeats) return kErrUnreadable;
        found.values_[i] = &member.value;
      }
    }
    return found;
  }

  // Absent when the record does not have it.
  const json::Value& operator[](size_t i) const { return values_[i] ? *values_[i] : kAbsent; }

 private:
  static inline const json::Value kAbsent;
  std::array<const json::Value*, N> values_{};
};

Result<std::string> Text(const json::Value& in) {
  if (const std::string* text = in.string()) return *text;
  return kErrUnreadable;
}

Result<std::optional<std::string>> OptionalText(const json::Value& in) {
  if (in.is_null()) return std::nullopt;
  ASSIGN_OR_RETURN(std::string text, Text(in));
  return text;
}

Result<json::Value> Number(const json::Value& in) {
  // The value is kept as it came instead of being converted, so no digits are lost to a numeric
  // type.
  if (!in.digits()) return kErrUnreadable;
  return in;
}

Result<WireError> ReadWireErrorMembers(const json::Value& in, bool refuse_repeats) {
  ASSIGN_OR_RETURN(const auto members, (Members<2>::Of(in, {"code", "message"}, refuse_repeats)));
  WireError error;
  ASSIGN_OR_RETURN(error.code, Text(members[0]));
  // A missing message is accepted, but an explicit null fails in Text.
  if (members[1].present()) {
    ASSIGN_OR_RETURN(error.message, Text(members[1]));
  }
  return error;
}

std::string PhaseLine(const StateStore& store, Phase phase, Instant now) {
  if (!store.connection_request) return fmt::format("state {}", DebugName(phase));
  const auto& [id, taken_at] = *store.connection_request;
  return fmt::format("state {}, {} ms after #{} was written", DebugName(phase),
                     Millis(now - taken_at), id);
}

}  // namespace

std::string_view WireText(Phase phase) { return kWireTexts.at(static_cast<size_t>(phase)); }
std::string_view DebugName(Phase phase) { return kDebugNames.at(static_cast<size_t>(phase)); }

WireError NewWireError(std::string code, std::string message) {
  return {.code = std::move(code), .message = std::move(message)};
}

json::Value SerializeWireError(const WireError& error) {
  return json::Object{{"code", error.code}, {"message", error.message}};
}

bool operator==(const Stats& a, const Stats& b) {
  return SameValue(a.rx_bytes, b.rx_bytes) && SameValue(a.tx_bytes, b.tx_bytes) &&
         SameValue(a.rx_rate, b.rx_rate) && SameValue(a.tx_rate, b.tx_rate);
}

// A null latency equals only another null; SameValue is asked only when neither is null.
bool operator==(const Server& a, const Server& b) {
  return a.id == b.id && a.name == b.name && a.city == b.city && a.country == b.country &&
         a.premium == b.premium && a.protocols == b.protocols &&
         a.latency_ms.is_null() == b.latency_ms.is_null() &&
         (a.latency_ms.is_null() || SameValue(a.latency_ms, b.latency_ms));
}

bool operator==(const State& a, const State& b) {
  return a.phase == b.phase && a.server == b.server && a.protocol == b.protocol &&
         a.connected_at == b.connected_at && a.public_ip == b.public_ip && a.stats == b.stats &&
         a.error == b.error;
}

Result<Phase> ReadPhase(const json::Value& in) {
  // The phase may be a string or an object with one member whose value is an explicit null, such
  // as {"connected":null}; the member's name is then the phase.
  const std::string* name = in.string();
  if (const json::Object* members = in.object(); members && members->size() == 1 &&
                                                 (*members)[0].value.is_null() &&
                                                 (*members)[0].value.present()) {
    name = &(*members)[0].name;
  }
  if (!name) return kErrUnreadable;
  // "unsure" is the program's own word and never the service's.
  for (size_t i = 0; i < kWireTexts.size() - 1; ++i) {
    if (*name == kWireTexts[i]) return static_cast<Phase>(i);
  }
  return kErrUnreadable;
}

Result<WireError> ReadWireError(const json::Value& in) {
  return ReadWireErrorMembers(in, /*refuse_repeats=*/false);
}

Result<Stats> ReadStats(const json::Value& in) {
  ASSIGN_OR_RETURN(const auto members,
                   (Members<4>::Of(in, {"rxBytes", "txBytes", "rxRate", "txRate"}, false)));
  Stats stats;
  ASSIGN_OR_RETURN(stats.rx_bytes, Number(members[0]));
  ASSIGN_OR_RETURN(stats.tx_bytes, Number(members[1]));
  ASSIGN_OR_RETURN(stats.rx_rate, Number(members[2]));
  ASSIGN_OR_RETURN(stats.tx_rate, Number(members[3]));
  return stats;
}

// Only the city and the latency may be missing or null. One protocol that is not a string refuses
// the whole server.
Result<Server> ReadServer(const json::Value& in) {
  ASSIGN_OR_RETURN(
      const auto members,
      (Members<7>::Of(in, {"id", "name", "city", "country", "premium", "protocols", "latencyMs"},
                      false)));
  Server server;
  ASSIGN_OR_RETURN(server.id, Text(members[0]));
  ASSIGN_OR_RETURN(server.name, Text(members[1]));
  ASSIGN_OR_RETURN(server.city, OptionalText(members[2]));
  ASSIGN_OR_RETURN(server.country, Text(members[3]));
  const bool* premium = members[4].boolean();
  if (!premium) return kErrUnreadable;
  server.premium = *premium;
  const json::Array* protocols = members[5].array();
  if (!protocols) return kErrUnreadable;
  for (const json::Value& protocol : *protocols) {
    ASSIGN_OR_RETURN(server.protocols.emplace_back(), Text(protocol));
  }
  if (!members[6].is_null()) {
    ASSIGN_OR_RETURN(server.latency_ms, Number(members[6]));
  }
  return server;
}

// The phase and the stats are required, and a bad nested record fails the whole state, so a caller
// never gets a partly read one.
Result<State> ReadState(const json::Value& in) {
  ASSIGN_OR_RETURN(
      const auto members,
      (Members<7>::Of(in,
                      {"phase", "server", "protocol", "connectedAt", "publicIp", "stats", "error"},
                      false)));
  State state;
  ASSIGN_OR_RETURN(state.phase, ReadPhase(members[0]));
  if (!members[1].is_null()) {
    ASSIGN_OR_RETURN(state.server, ReadServer(members[1]));
  }
  ASSIGN_OR_RETURN(state.protocol, OptionalText(members[2]));
  ASSIGN_OR_RETURN(state.connected_at, OptionalText(members[3]));
  ASSIGN_OR_RETURN(state.public_ip, OptionalText(members[4]));
  ASSIGN_OR_RETURN(state.stats, ReadStats(members[5]));
  if (!members[6].is_null()) {
    ASSIGN_OR_RETURN(state.error, ReadWireError(members[6]));
  }
  return state;
}

Result<Incoming> ReadIncoming(std::string_view line) {
  // Repeats are kept by the parser, so that the line's own members can refuse them while "result"
  // and "data" keep the last.
  ASSIGN_OR_RETURN(const json::Value value, json::Parse(line, json::Mode::kLenient));
  if (Depth(value) > kMaxDepth) return kErrUnreadable;
  ASSIGN_OR_RETURN(const auto members,
                   (Members<5>::Of(value, {"id", "result", "error", "event", "data"}, true)));
  Incoming incoming;
  if (!members[0].is_null()) {
    incoming.id = members[0].integer<uint64_t>();
    // The digits are looked at too, because an id must be written as a plain integer: 7 passes,
    // 7.0 and 7e0 do not.
    if (!incoming.id || members[0].digits()->find_first_of(".eE") != std::string::npos) {
      return kErrUnreadable;
    }
  }
  incoming.result = Ordered(members[1]);
  if (!members[2].is_null()) {
    ASSIGN_OR_RETURN(incoming.error, ReadWireErrorMembers(members[2], /*refuse_repeats=*/true));
  }
  ASSIGN_OR_RETURN(incoming.event, OptionalText(members[3]));
  incoming.data = Ordered(members[4]);
  return incoming;
}

// The slot has room for one answer and is shared: the Waiter gives into it, and the other half of
// the pair is for whoever waits.
std::pair<Waiter, std::shared_ptr<Waiter::Slot>> Waiter::Make() {
  auto slot = std::make_shared<Slot>(1);
  Waiter waiter;
  waiter.slot_ = slot;
  return {std::move(waiter), std::move(slot)};
}

Waiter& Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    // Closing the old slot first tells its receiver that no answer will come; merely replacing the
    // pointer would leave it open.
    Drop();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void Waiter::Give(Answer answer) {
  if (!slot_) return;
  // The answer goes in before Drop closes the slot. Dropping also clears slot_, so a second Give
  // does nothing.
  slot_->TrySend(std::move(answer));
  Drop();
}

void Waiter::Drop() {
  if (slot_) slot_->Close();
  slot_.reset();
}

void RegisterPending(LinkRequests& link, uint64_t id, std::string method, const json::Value& params,
                     Instant deadline, Waiter waiter, const StoreContext& context) {
  // The line is built before anything in `link` changes, so a request that is too long gets its
  // error at once and leaves no pending entry, number or queued line.
  Result<WipedLine> line = WriteRequestLine(id, method, params);
  if (!line) {
    waiter.Give(tl::unexpected(NewWireError("not_allowed", line.error().text())));
    return;
  }
  // Only the id and the method are logged, since the parameters may hold a password.
  context.log(Level::kInfo, "bridge::client", fmt::format("#{} {} written", id, method));
  const uint64_t count = ++link.requests_made;
  link.pending.insert_or_assign(
      id, PendingRequest{.waiter = std::move(waiter), .method = std::move(method), .count = count});
  // With a deadline 10 s away the line must be written within 5 s; with one 2 s away, within 2 s.
  link.write_queue.push_back(
      {.line = *std::move(line), .write_by = std::min(context.now + kQueueTime, deadline)});
}

std::optional<std::string> TopicOfMethod(std::string_view method) {
  if (method == "servers.list") return "servers";
  if (method == "settings.get" || method == "settings.set") return "settings";
  if (method == "account.get") return "account";
  if (method == "state.get") return "state";
  return std::nullopt;
}

std::optional<StoredEvent> StoreEvent(LinkRequests& link, StateStore& store, Origin origin,
                                      uint64_t id, uint64_t count, const std::string& topic,
                                      const json::Value& data, const StoreContext& context) {
  if (origin == Origin::kFromAnswer) {
    // Answers can be handled out of order. If the topic was already filled with count 4, the
    // answer to request 3 is dropped, and so is one with count 4 itself. Values of another origin
    // skip this test.
    const auto held = link.topic_counts.find(topic);
    if (held != link.topic_counts.end() && held->second >= count) return std::nullopt;
  }
  std::optional<StoredEvent> event;
  if (topic == "state") {
    std::optional<State> state = ApplyState(store, origin, id, data, context);
    if (!state) return std::nullopt;
    event = StateEvent{*std::move(state)};
  } else {
    event = TopicEvent{topic, data};
  }
  // Recorded only once the value is accepted, so a state that cannot be read does not shut out an
  // earlier answer.
  link.topic_counts.insert_or_assign(topic, count);
  return event;
}

std::optional<State> ApplyState(StateStore& store, Origin origin, uint64_t id,
                                const json::Value& value, const StoreContext& context) {
  const bool outstanding = store.doubt_deadline.has_value();
  Result<State> read = ReadState(value);
  if (!read) {
    // The held state and the doubt stay as they were. A bad push during doubt is dropped without a
    // log record.
    if (origin != Origin::kFromEvent || !store.in_doubt) {
      context.log(Level::kWarn, "bridge::state", "dropped a state that is not one");
    }
    return std::nullopt;
  }
  State& state = *read;
  const bool same_phase = store.held_state && store.held_state->phase == state.phase;

  bool changed = false;
  if (origin == Origin::kFromEvent) {
    // While a check after a sleep is out, pushes may predate the sleep; only its answer counts.
    if (outstanding && store.doubt_after_sleep) return std::nullopt;
    // A push that gets this far ends both the doubt and the check, even when it repeats the held
    // phase.
    store.in_doubt = false;
    store.last_state_at = context.now;
    store.doubt_deadline.reset();
    changed = !same_phase;
  } else {
    if (origin == Origin::kFromAnswer && outstanding && id == store.doubt_request_id) {
      // Only the answer to the check itself lifts this on the way in; while it is set, the lines
      // below leave the check's deadline alone.
      store.doubt_after_sleep = false;
    }
    if (same_phase) {
      if (origin == Origin::kFromHello) store.last_state_at = context.now;
      // An equal phase does not settle existing doubt, so in that case the check keeps its
      // deadline.
      if (!store.in_doubt && outstanding && !store.doubt_after_sleep) store.doubt_deadline.reset();
    } else {
      // An answer may have been overtaken by the link's fall; only a push confirms "connected".
      store.in_doubt = state.phase == Phase::kConnected;
      // Suppose kDisconnected is held and an answer says connected: in_doubt becomes true, a
      // running deadline stays and the page gets kUnsure, until an accepted push clears the doubt.
      store.last_state_at = context.now;
      if (state.phase != Phase::kConnected && outstanding && !store.doubt_after_sleep) {
        store.doubt_deadline.reset();
      }
      changed = true;
    }
  }
  if (changed)
    context.log(Level::kInfo, "bridge::state", PhaseLine(store, state.phase, context.now));
  // Replaced even when the phase is the same, as the other fields may differ.
  store.held_state = std::move(state);
  return StateForPage(store);
}

std::optional<State> StateForPage(const StateStore& store) {
  if (!store.held_state) return std::nullopt;
  // Only the copy turns kUnsure; the held state keeps the reported phase, which ApplyState
  // compares with the next one.
  State state = *store.held_state;
  if (store.in_doubt) state.phase = Phase::kUnsure;
  return state;
}

}  // namespace brindlex::bridge
