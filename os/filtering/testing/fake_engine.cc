/*
 * Puts a call counter with failures on demand in front of a FilterStore, and judges connections
 * against the filters it holds. Open wraps a StoreSession in a CountedSession, so its procedures
 * pass through Tick before they reach the store; Load, Open and OwnAppId call Tick themselves.
 * After a change takes effect, the store calls Committed under its own lock, and that passes the
 * objects to the observer. The store's lock therefore comes before mutex_, and no method may call
 * the store while holding mutex_.
 */
#include "os/filtering/testing/fake_engine.h"

#include <algorithm>
#include <utility>

namespace brindlex::os {
namespace {

// A session whose every procedure passes the engine's count of calls first.
class CountedSession final : public FilterSession {
 public:
  CountedSession(FakeFilterEngine& engine, std::unique_ptr<FilterSession> inner)
      : engine_(engine), inner_(std::move(inner)) {}

  Result<> Begin() override {
    return Call([&] { return inner_->Begin(); });
  }
  Result<> Commit() override {
    return Call([&] { return inner_->Commit(); });
  }
  Result<> Abort() override {
    return Call([&] { return inner_->Abort(); });
  }
  Result<> AddProvider(const FilterProvider& provider) override {
    return Call([&] { return inner_->AddProvider(provider); });
  }
  Result<> DeleteProvider(const FilterKey& key) override {
    return Call([&] { return inner_->DeleteProvider(key); });
  }
  Result<FilterProvider> GetProvider(const FilterKey& key) override {
    return Call([&] { return inner_->GetProvider(key); });
  }
  Result<> AddSublayer(const FilterSublayer& sublayer) override {
    return Call([&] { return inner_->AddSublayer(sublayer); });
  }
  Result<> DeleteSublayer(const FilterKey& key) override {
    return Call([&] { return inner_->DeleteSublayer(key); });
  }
  Result<FilterSublayer> GetSublayer(const FilterKey& key) override {
    return Call([&] { return inner_->GetSublayer(key); });
  }
  Result<uint64_t> AddFilter(const Filter& filter) override {
    return Call([&] { return inner_->AddFilter(filter); });
  }
  Result<> DeleteFilterById(uint64_t id) override {
    return Call([&] { return inner_->DeleteFilterById(id); });
  }
  Result<> DeleteFilterByKey(const FilterKey& key) override {
    return Call([&] { return inner_->DeleteFilterByKey(key); });
  }
  Result<FilterSummary> GetFilterById(uint64_t id) override {
    return Call([&] { return inner_->GetFilterById(id); });
  }
  Result<FilterSummary> GetFilterByKey(const FilterKey& key) override {
    return Call([&] { return inner_->GetFilterByKey(key); });
  }

 private:
  // When Tick fails, `call` does not run, so an injected failure leaves the store as it was. The
  // return type is taken from `call`, which lets one helper serve procedures with and without a
  // value.
  template <typename F>
  auto Call(F call) -> decltype(call()) {
    RETURN_IF_ERROR(engine_.Tick());
    return call();
  }

  // Must outlive the session, since each procedure counts through it.
  FakeFilterEngine& engine_;
  // Destroying it closes the store's session; that is not a counted call and cannot be made to
  // fail.
  std::unique_ptr<FilterSession> inner_;
};

// The visitor is instantiated for each kind of condition and keeps just that kind's branch, so a
// new kind needs a branch of its own here.
bool Holds(const FilterCondition& condition, const Connection& connection) {
  return std::visit(
      [&](const auto& test) -> bool {
        using T = std::decay_t<decltype(test)>;
        if constexpr (std::is_same_v<T, match::Loopback>) return connection.loopback;
        if constexpr (std::is_same_v<T, match::LocalInterface>) {
          return connection.interface == test.luid;
        }
        if constexpr (std::is_same_v<T, match::Protocol>) return connection.protocol == test.number;
        if constexpr (std::is_same_v<T, match::RemotePort>) {
          return connection.remote_port == test.port;
        }
        if constexpr (std::is_same_v<T, match::LocalPort>)
          return connection.local_port == test.port;
        if constexpr (std::is_same_v<T, match::RemoteAddress>) {
          // The address is unmapped and stripped of its zone first, so that neither form keeps it
          // from matching a plain prefix.
          return test.prefix.Contains(connection.remote.Unmap().WithZone(""));
        }
        if constexpr (std::is_same_v<T, match::Application>) return connection.app == test.id;
      },
      condition);
}

}  // namespace

Result<> FakeFilterEngine::Load() {
  // Tick locks mutex_ itself and releases it on return, so it has to run before the lock below. An
  // injected failure thus comes ahead of load_failure_.
  RETURN_IF_ERROR(Tick());
  const std::scoped_lock lock(mutex_);
  // Returned as a copy, so later loads fail as well until FailLoad clears it.
  if (load_failure_) return *load_failure_;
  return {};
}

Result<std::unique_ptr<FilterSession>> FakeFilterEngine::Open(const FilterSessionOptions& options) {
  // Counted before the session is made, so a failed Open leaves no session in the store.
  RETURN_IF_ERROR(Tick());
  return std::make_unique<CountedSession>(*this, std::make_unique<StoreSession>(store_, options));
}

Result<ByteVector> FakeFilterEngine::OwnAppId() {
  RETURN_IF_ERROR(Tick());
  return AppId();
}

void FakeFilterEngine::FailCall(int n, Error error) {
  const std::scoped_lock lock(mutex_);
  // calls_ is the number the next call will get: after 5 calls, `n` = 0 fails call 5 and `n` = 2
  // fails call 7. One failure can be pending, and a second request replaces it.
  failure_.emplace(calls_ + n, std::move(error));
}

void FakeFilterEngine::FailLoad(std::optional<Error> error) {
  const std::scoped_lock lock(mutex_);
  load_failure_ = std::move(error);
}

int FakeFilterEngine::calls() {
  const std::scoped_lock lock(mutex_);
  return calls_;
}

void FakeFilterEngine::SetObserver(std::function<void(const FilterObjects&)> observer) {
  const std::scoped_lock lock(mutex_);
  observer_ = std::move(observer);
}

Result<> FakeFilterEngine::Committed(const FilterObjects& objects) {
  std::function<void(const FilterObjects&)> observer;
  {
    const std::scoped_lock lock(mutex_);
    // Copied so that mutex_ is free while the observer runs. The store's lock is still held then,
    // which is why the observer must not call the engine.
    observer = observer_;
  }
  if (observer) observer(objects);
  return {};
}

Result<> FakeFilterEngine::Tick() {
  const std::scoped_lock lock(mutex_);
  // Numbers start at 0, and the count goes up before the failure is tested, so failed calls are
  // counted too.
  const int call = calls_++;
  // The exchange clears the failure as it is returned, so it strikes once.
  if (failure_ && failure_->first == call) return std::exchange(failure_, std::nullopt)->second;
  return {};
}

// Takes the objects as an argument, so an observer can judge a state without calling the engine.
bool FakeFilterEngine::Permits(const FilterObjects& objects, const Connection& connection) {
  std::optional<const StoredFilter*> decider;
  for (const StoredFilter* stored : objects.Enforced()) {
    const Filter& filter = stored->filter;
    if (filter.layer != connection.layer) continue;
    // All conditions must hold, even two on the same field. A filter without conditions matches
    // every connection in its layer.
    if (!std::ranges::all_of(filter.conditions, [&](const FilterCondition& condition) {
          return Holds(condition, connection);
        })) {
      continue;
    }
    const Filter* best = decider ? &(*decider)->filter : nullptr;
    // The order of the filters does not matter: at equal weight a block replaces a permit, but a
    // permit does not replace a block. A permit of weight 9 still beats a block of weight 5.
    if (best == nullptr || filter.weight > best->weight ||
        (filter.weight == best->weight && filter.action == kActionBlock)) {
      decider = stored;
    }
  }
  return !decider || (*decider)->filter.action == kActionPermit;
}

}  // namespace brindlex::os
