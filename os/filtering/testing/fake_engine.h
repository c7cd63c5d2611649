#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "os/filtering/store.h"

namespace brindlex::os {

// A connection as the engine's connect and accept layers see it.
struct Connection {
  FilterKey layer = kLayerConnectV4;
  uint8_t protocol = 0;
  IpAddr remote;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;  // for ICMP, the type
  uint64_t interface = 0;
  bool loopback = false;
  ByteVector app;
};

// An engine in memory, with failures on demand and a judge of connections. Safe on any thread.
class FakeFilterEngine final : public FilterEngine {
 public:
  // What OwnAppId gives.
  static ByteVector AppId() { return ToVector(AsBytes("brindlex-service")); }

  Result<> Load() override;
  Result<std::unique_ptr<FilterSession>> Open(const FilterSessionOptions& options) override;
  Result<ByteVector> OwnAppId() override;

  // Call number `n` from now (0 is the next) of Load, Open, OwnAppId or any session's procedure
  // fails with `error` and does nothing.
  void FailCall(int n, Error error);
  void FailCall(int n, FilterCode code) { FailCall(n, FilterError(code, "injected")); }
  // Load fails with this until cleared.
  void FailLoad(std::optional<Error> error);

  // Calls so far.
  int calls();

  // Runs whenever what is in force changes, with what is then in force, so that a test can judge
  // each step of a change. It must not call the engine.
  void SetObserver(std::function<void(const FilterObjects&)> observer);

  // Stands for the engine's own service restarting: every open session is aborted.
  void LoseSessions() { store_.AbortSessions(); }

  // What is in force.
  FilterObjects Objects() { return store_.Snapshot(); }

  // Whether the filters in force let the connection through: of those that match, the heaviest
  // decides, a block winning a tie; with none, it passes.
  bool Permits(const Connection& connection) { return Permits(store_.Snapshot(), connection); }
  static bool Permits(const FilterObjects& objects, const Connection& connection);

  // Counts a call, and fails it if that was asked for.
  Result<> Tick();

 private:
  Result<> Committed(const FilterObjects& objects);

  std::mutex mutex_;
  int calls_ = 0;
  std::optional<std::pair<int, Error>> failure_;
  std::optional<Error> load_failure_;
  std::function<void(const FilterObjects&)> observer_;
  FilterStore store_{[this](const FilterObjects& objects) { return Committed(objects); }};
};

}  // namespace brindlex::os
