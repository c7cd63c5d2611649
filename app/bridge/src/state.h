#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "app/bridge/src/frame.h"
#include "app/bridge/src/log.h"
#include "base/channel.h"
#include "base/json_value.h"
#include "base/time.h"

namespace brindlex::bridge {

// The records of the service's pipe as the program reads them. Member names match exactly, unknown
// members are skipped, an absent or null optional member is none, and a value of the wrong kind
// makes the record unreadable. A record may also come as an array of its members in order.

enum class Phase {
  kDisconnected,
  kConnecting,
  kConnected,
  kReconnecting,
  kDisconnecting,
  kBlocked,
  // Only the page sees it: the service's last word is in doubt.
  kUnsure
};

// "disconnected" ... "blocked", and "unsure" for the page.
std::string_view WireText(Phase phase);
// "Disconnected" ... "Unsure", for log lines.
std::string_view DebugName(Phase phase);

// The error record of the pipe, and the rejection of every command of the program.
struct WireError {
  std::string code;
  std::string message;

  bool operator==(const WireError&) const = default;
};

WireError NewWireError(std::string code, std::string message);
json::Value SerializeWireError(const WireError& error);

// Numbers as they came, with their kind.
struct Stats {
  json::Value rx_bytes;
  json::Value tx_bytes;
  json::Value rx_rate;
  json::Value tx_rate;
};

struct Server {
  std::string id;
  std::string name;
  std::optional<std::string> city;
  std::string country;
  bool premium = false;
  std::vector<std::string> protocols;
  json::Value latency_ms;  // absent when none
};

struct State {
  Phase phase = Phase::kDisconnected;
  std::optional<Server> server;
  std::optional<std::string> protocol;
  std::optional<std::string> connected_at;
  std::optional<std::string> public_ip;
  Stats stats;
  std::optional<WireError> error;
};

bool operator==(const Stats& a, const Stats& b);
bool operator==(const Server& a, const Server& b);
bool operator==(const State& a, const State& b);

Result<Phase> ReadPhase(const json::Value& in);
Result<WireError> ReadWireError(const json::Value& in);
Result<Stats> ReadStats(const json::Value& in);
Result<Server> ReadServer(const json::Value& in);
Result<State> ReadState(const json::Value& in);

// Any line from the service: an answer when it has an id (an error answer when it has an error),
// else an event when it has one. `result` and `data` are held in name order.
struct Incoming {
  std::optional<uint64_t> id;
  json::Value result;
  std::optional<WireError> error;
  std::optional<std::string> event;
  json::Value data;
};

// Refuses anything but one JSON value nesting at most 128 deep, a member of the line or of its
// error given twice, and members of the wrong kind.
Result<Incoming> ReadIncoming(std::string_view line);

// What a requester receives: the answer's result, or an error.
using Answer = tl::expected<json::Value, WireError>;

// The connection task's end of a one-shot reply. Dropping it unanswered closes the slot, which the
// requester sees as the link having gone.
class Waiter {
 public:
  using Slot = Channel<Answer>;

  // A waiter and the slot that its requester waits on.
  static std::pair<Waiter, std::shared_ptr<Slot>> Make();

  Waiter() = default;
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&& other) noexcept;
  ~Waiter() { Drop(); }

  void Give(Answer answer);
  // Whether the requester has stopped waiting.
  bool abandoned() const { return slot_ && slot_.use_count() == 1; }
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  void Drop();

  std::shared_ptr<Slot> slot_;
};

// Where a state comes from.
enum class Origin { kFromHello, kFromEvent, kFromAnswer };

// The last word of the service and the doubt about it. Owned by the connection task alone.
struct StateStore {
  std::optional<State> held_state;
  Instant last_state_at;
  std::optional<Instant> last_wake_at;
  WallTime last_wall_clock;
  std::optional<Instant> doubt_deadline;
  uint64_t doubt_request_id = 0;
  bool doubt_after_sleep = false;
  std::optional<std::pair<uint64_t, Instant>> connection_request;
  bool in_doubt = false;
};

struct QueuedLine {
  WipedLine line;
  Instant write_by;
  size_t written = 0;
};

struct PendingRequest {
  Waiter waiter;
  std::string method;
  uint64_t count = 0;
};

// The requests of one link, dropped whole when it goes.
struct LinkRequests {
  std::deque<QueuedLine> write_queue;
  std::map<uint64_t, PendingRequest> pending;
  std::map<std::string, uint64_t> topic_counts;
  uint64_t requests_made = 0;
};

// What the connection task hands to the shell, apart from the link's status.
struct StateEvent {
  State state;
};
struct TopicEvent {
  std::string name;
  json::Value data;
};

// Everything the store and the registry need besides their records.
struct StoreContext {
  Instant now;
  const LogSink& log;
};

// Builds, counts, records and queues a request; a line that is too long is refused to the waiter
// with "not_allowed" instead.
void RegisterPending(LinkRequests& link, uint64_t id, std::string method, const json::Value& params,
                     Instant deadline, Waiter waiter, const StoreContext& context);

// "servers", "settings", "account" or "state" for the methods that set those topics.
std::optional<std::string> TopicOfMethod(std::string_view method);

using StoredEvent = std::variant<StateEvent, TopicEvent>;

// Applies an event or answer to its topic, and returns what the shell should hear; none when it is
// stale or refused. An answer is stale once an event or a newer request set its topic.
std::optional<StoredEvent> StoreEvent(LinkRequests& link, StateStore& store, Origin origin,
                                      uint64_t id, uint64_t count, const std::string& topic,
                                      const json::Value& data, const StoreContext& context);

// Reads and applies a state; returns the state for the page, or none when it was refused or
// ignored.
std::optional<State> ApplyState(StateStore& store, Origin origin, uint64_t id,
                                const json::Value& value, const StoreContext& context);

// The held state, as Unsure while it is in doubt.
std::optional<State> StateForPage(const StateStore& store);

}  // namespace brindlex::bridge
