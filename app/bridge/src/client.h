#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/bridge/src/endpoint.h"
#include "app/bridge/src/log.h"
#include "app/bridge/src/state.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"

namespace brindlex::bridge {

// The hello answer as the program keeps it.
struct Hello {
  json::Value version;
  std::optional<bool> tunnels;
  State state;
  json::Value settings;
  json::Value account;

  bool operator==(const Hello& other) const;
};

struct LinkDown {
  bool operator==(const LinkDown&) const = default;
};
struct LinkIncompatible {
  bool operator==(const LinkIncompatible&) const = default;
};
struct LinkUp {
  Hello hello;
  bool operator==(const LinkUp&) const = default;
};
using LinkStatus = std::variant<LinkDown, LinkIncompatible, LinkUp>;

// "Down", "Incompatible" or "Up(...)".
std::string DebugText(const LinkStatus& status);

// What the connection task tells the shell.
using BridgeEvent = std::variant<LinkStatus, StateEvent, TopicEvent>;

// Hears the connection task. Called on the task's thread, one event at a time.
class BridgeListener {
 public:
  virtual ~BridgeListener() = default;
  virtual void OnBridgeEvent(BridgeEvent event) = 0;
};

// One request on its way to the connection task.
struct PipeRequest {
  uint64_t id = 0;
  std::string method;
  json::Value params;
  Instant deadline;
  Waiter waiter;
};

// How the rest of the program reaches the service. Safe on any thread.
class PipeClient {
 public:
  static constexpr size_t kQueueSize = 32;

  PipeClient(Clock& clock, LogSink log) : clock_(clock), log_(std::move(log)) {}

  // Ids are unique for the life of the process; the hello's 0 is never handed out.
  uint64_t NextId() { return next_id_.fetch_add(1); }

  // Sends a request and waits for its answer until `deadline`. Fails with service_unavailable
  // while there is no link or when it is lost, and with timeout at the deadline.
  Answer Request(uint64_t id, std::string method, json::Value params, Instant deadline);

 private:
  friend class ConnectionTask;
  using Queue = Channel<PipeRequest>;

  void SetQueue(std::shared_ptr<Queue> queue);

  Clock& clock_;
  const LogSink log_;
  std::atomic<uint64_t> next_id_{1};
  std::mutex mutex_;
  std::shared_ptr<Queue> queue_;  // guarded by mutex_; the current link's, if there is one
};

// Keeps the one link to the service: opens the pipe, says hello, writes requests, routes answers
// and events, watches for silence and sleep, and reconnects with a back-off. Owns the pipe, the
// state store and the link's requests; one thread runs it.
class ConnectionTask {
 public:
  // All must outlive the task.
  ConnectionTask(Clock& clock, Endpoint& endpoint, PipeClient& client, BridgeListener& listener,
                 LogSink log, std::string identity);

  // Runs until `ctx` ends, which in the program is never.
  void Run(const Context& ctx);

 private:
  struct Link;
  enum class Outcome { kDown, kIncompatible, kUp };

  Outcome Attempt(const Context& ctx, std::unique_ptr<Link>& link);
  void RunLink(const Context& ctx, Link& link);
  // Returns whether the link must drop.
  bool RunChecks(Link& link);
  void StartDoubtCheck(Link& link, bool quiet, bool slept);
  void HandleLine(Link& link, const std::string& line);
  void HandleRequest(Link& link, PipeRequest request);
  void DropLink(Link& link);
  void Tell(BridgeEvent event) { listener_.OnBridgeEvent(std::move(event)); }
  StoreContext Now() const { return {.now = clock_.Now(), .log = log_}; }
  void Info(std::string_view message) const { log_(Level::kInfo, "bridge::client", message); }

  Clock& clock_;
  Endpoint& endpoint_;
  PipeClient& client_;
  BridgeListener& listener_;
  const LogSink log_;
  const std::string identity_;
  StateStore store_;
  Duration backoff_ = 250ms;
  std::optional<LinkStatus> previous_;
};

// The next time the link must wake: once a second, sooner for a state's quiet limit or a
// check's deadline.
Instant NextDeadline(const StateStore& store, Instant now);

}  // namespace brindlex::bridge
