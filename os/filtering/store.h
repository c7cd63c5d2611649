#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <chrono>
#include "os/filtering/engine.h"

// The engine's objects and the rules that govern them, in memory: transactions, ownership by
// session, the result codes. The fake engine is this alone; the Linux engine keeps the persistent
// part on disk and enforces what each commit leaves.
namespace brindlex::os {

// A filter as the engine holds it.
struct StoredFilter {
  uint64_t id = 0;
  Filter filter;
  uint64_t owner = 0;  // the dynamic session that added it, 0 for none
};

// Everything the engine holds. Objects of a dynamic session carry its number as their owner.
struct FilterObjects {
  std::map<FilterKey, std::pair<FilterProvider, uint64_t>> providers;
  std::map<FilterKey, std::pair<FilterSublayer, uint64_t>> sublayers;
  std::map<uint64_t, StoredFilter> filters;  // by id
  std::map<FilterKey, uint64_t> keys;        // the ids of the filters, by key
  uint64_t next_id = 1;

  // Drops what the session owned.
  void EndSession(uint64_t session);
  // The filters in force: neither disabled nor only for the time the machine boots.
  std::vector<const StoredFilter*> Enforced() const;
};

inline Error FilterError(FilterCode code, std::string_view what) {
  return Error::System(fmt::format("{} (0x{:08X})", what, static_cast<uint32_t>(code)),
                       static_cast<uint32_t>(code));
}

// Shared by every session of one engine. Safe on any thread.
class FilterStore {
 public:
  // Called under the store's lock after every change that takes effect, with what is now in force.
  using Committed = std::function<Result<>(const FilterObjects&)>;

  // Called under the store's lock before work that no transaction covers; it may change the
  // objects to what others left, and says whether it did, so that they are enforced again.
  using Refresh = std::function<bool(FilterObjects&)>;

  explicit FilterStore(Committed committed = nullptr, Refresh refresh = nullptr)
      : committed_(std::move(committed)), refresh_(std::move(refresh)) {}

  // A session numbered anew. Closing it removes what it owned.
  uint64_t OpenSession(bool dynamic, std::chrono::milliseconds transaction_wait);
  void CloseSession(uint64_t session);

  // Every open session answers kSessionAborted from now on, and what they owned is gone.
  void AbortSessions();

  // Runs `change` on the objects: within the session's transaction if it has one, else as a
  // transaction of its own.
  Result<> Change(uint64_t session,
                  const std::function<Result<>(FilterObjects&, bool dynamic)>& change);

  // Runs `read` on what the session sees: its transaction's objects, or those in force.
  Result<> Read(uint64_t session, const std::function<Result<>(const FilterObjects&)>& read);

  Result<> Begin(uint64_t session);
  Result<> Commit(uint64_t session);
  Result<> Abort(uint64_t session);

  // A copy of what is in force.
  FilterObjects Snapshot();

  // Replaces what is in force without running Committed: the Linux engine loads its disk here.
  void Load(const std::function<void(FilterObjects&)>& load);

 private:
  struct SessionState {
    bool dynamic = false;
    bool aborted = false;
    std::chrono::milliseconds wait{0};
  };

  Result<> Usable(uint64_t session) const;
  // Waits, with the lock held by `lock`, until no other session's transaction is open.
  Result<> AwaitTurn(std::unique_lock<std::mutex>& lock, uint64_t session);
  Result<> CommitLocked(const FilterObjects& next);
  // Takes in what others changed, when no transaction is open.
  void RefreshLocked();

  const Committed committed_;
  const Refresh refresh_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<uint64_t, SessionState> sessions_;
  uint64_t next_session_ = 1;
  FilterObjects objects_;
  std::optional<uint64_t> transaction_owner_;
  std::optional<FilterObjects> transaction_;
};

// A FilterSession over a FilterStore.
class StoreSession final : public FilterSession {
 public:
  StoreSession(FilterStore& store, const FilterSessionOptions& options);
  ~StoreSession() override { store_.CloseSession(id_); }

  Result<> Begin() override { return store_.Begin(id_); }
  Result<> Commit() override { return store_.Commit(id_); }
  Result<> Abort() override { return store_.Abort(id_); }

  Result<> AddProvider(const FilterProvider& provider) override;
  Result<> DeleteProvider(const FilterKey& key) override;
  Result<FilterProvider> GetProvider(const FilterKey& key) override;

  Result<> AddSublayer(const FilterSublayer& sublayer) override;
  Result<> DeleteSublayer(const FilterKey& key) override;
  Result<FilterSublayer> GetSublayer(const FilterKey& key) override;

  Result<uint64_t> AddFilter(const Filter& filter) override;
  Result<> DeleteFilterById(uint64_t id) override;
  Result<> DeleteFilterByKey(const FilterKey& key) override;
  Result<FilterSummary> GetFilterById(uint64_t id) override;
  Result<FilterSummary> GetFilterByKey(const FilterKey& key) override;

 private:
  FilterStore& store_;
  const uint64_t id_;
};

}  // namespace brindlex::os
