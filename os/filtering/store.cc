/*
 * Keeps providers, sublayers and filters in memory and gives sessions transactions over them.
 * StoreSession turns each operation into a function that checks and then acts, and hands it to
 * FilterStore::Change or Read, which runs it under the store's mutex. It works on the session's
 * pending copy if that session has a transaction open, otherwise on the committed state or a copy
 * of it. Change and Commit make a new state current only after the enforcement callback accepts
 * it. One session at a time owns the transaction; others wait on idle_ until it commits, aborts or
 * closes.
 */
#include "os/filtering/store.h"

#include <algorithm>
#include <utility>

namespace brindlex::os {
namespace {

bool IsV6Layer(const FilterKey& layer) {
  return layer == kLayerConnectV6 || layer == kLayerAcceptV6;
}
bool IsV4Layer(const FilterKey& layer) {
  return layer == kLayerConnectV4 || layer == kLayerAcceptV4;
}

FilterSummary Summarize(const StoredFilter& stored) {
  const Filter& filter = stored.filter;
  return {
      .key = filter.key,
      .name = filter.name,
      .flags = filter.flags | kFilterIndexed,
      .layer = filter.layer,
      .conditions = static_cast<uint32_t>(filter.conditions.size()),
      .action = filter.action,
  };
}

// keys leads to an id and filters to the object. Since at throws if filters lacks the id, the two
// must change together. The pointer lasts until that filter is erased.
const StoredFilter* FindByKey(const FilterObjects& objects, const FilterKey& key) {
  const auto found = objects.keys.find(key);
  return found == objects.keys.end() ? nullptr : &objects.filters.at(found->second);
}

}  // namespace

// Removes what a dynamic session added. Objects of a session that is not dynamic carry 0 as their
// owner, so closing it removes nothing; a session id must therefore not be 0.
void FilterObjects::EndSession(uint64_t session) {
  std::erase_if(filters, [&](const auto& entry) {
    if (entry.second.owner != session) return false;
    keys.erase(entry.second.filter.key);
    return true;
  });
  std::erase_if(sublayers, [&](const auto& entry) { return entry.second.second == session; });
  std::erase_if(providers, [&](const auto& entry) { return entry.second.second == session; });
}

std::vector<const StoredFilter*> FilterObjects::Enforced() const {
  std::vector<const StoredFilter*> enforced;
  for (const auto& [id, stored] : filters) {
    // Boot-time and disabled filters stay in the store and can be read, but are left out here:
    // flags 0x01 gets in, 0x03 and 0x21 don't.
    if ((stored.filter.flags & (kFilterBootTime | kFilterDisabled)) == 0)
      enforced.push_back(&stored);
  }
  return enforced;
}

uint64_t FilterStore::OpenSession(bool dynamic, std::chrono::milliseconds transaction_wait) {
  const std::scoped_lock lock(mutex_);
  const uint64_t session = next_session_++;
  sessions_[session] = {.dynamic = dynamic, .wait = transaction_wait};
  return session;
}

// An open transaction is thrown away, then the session's dynamic objects leave the committed
// state. An aborted session can still be closed; it has nothing left to remove.
void FilterStore::CloseSession(uint64_t session) {
  const std::scoped_lock lock(mutex_);
  if (transaction_owner_ == session) {
    transaction_owner_.reset();
    transaction_.reset();
  }
  sessions_.erase(session);
  FilterObjects next = objects_;
  next.EndSession(session);
  // The session is gone whatever the enforcement says; what it held must not linger.
  CommitLocked(next).IgnoreError();
  objects_ = std::move(next);
  idle_.notify_all();
}

// The sessions are marked, not erased, so that their later calls fail with kSessionAborted until
// they are closed. One waiting in AwaitTurn wakes up and finds the mark.
void FilterStore::AbortSessions() {
  const std::scoped_lock lock(mutex_);
  transaction_owner_.reset();
  transaction_.reset();
  FilterObjects next = objects_;
  for (auto& [id, state] : sessions_) {
    state.aborted = true;
    next.EndSession(id);
  }
  CommitLocked(next).IgnoreError();
  objects_ = std::move(next);
  idle_.notify_all();
}

Result<> FilterStore::Usable(uint64_t session) const {
  const auto found = sessions_.find(session);
  if (found == sessions_.end() || found->second.aborted) {
    return FilterError(FilterCode::kSessionAborted, "the session was aborted");
  }
  return {};
}

// The session must exist, so callers ask Usable first. wait_for gives up the mutex while it waits,
// and the session may be aborted or closed meanwhile; hence the second look at Usable. A wait of 0
// fails at once if another session owns the transaction.
Result<> FilterStore::AwaitTurn(std::unique_lock<std::mutex>& lock, uint64_t session) {
  const std::chrono::milliseconds wait = sessions_.at(session).wait;
  const bool free = idle_.wait_for(
      lock, wait, [&] { return !transaction_owner_ || *transaction_owner_ == session; });
  if (!free) return FilterError(FilterCode::kTimeout, "another transaction is in progress");
  return Usable(session);
}

void FilterStore::RefreshLocked() {
  // Left alone while a transaction is open: that works on a copy taken earlier, and its commit
  // would overwrite whatever a refresh put into objects_.
  if (!refresh_ || transaction_owner_) return;
  if (refresh_(objects_)) CommitLocked(objects_).IgnoreError();
}

// Runs with the mutex held, so the callback must not call the store again: the mutex is not
// recursive and the thread would deadlock. Without a callback every state is accepted.
Result<> FilterStore::CommitLocked(const FilterObjects& next) {
  if (committed_) return committed_(next);
  return {};
}

Result<> FilterStore::Change(uint64_t session,
                             const std::function<Result<>(FilterObjects&, bool)>& change) {
  std::unique_lock lock(mutex_);
  RETURN_IF_ERROR(Usable(session));
  const bool dynamic = sessions_.at(session).dynamic;
  // Every change checks all it needs before it touches anything, so a failed step changes
  // nothing, and leaves the transaction open.
  if (transaction_owner_ == session) return change(*transaction_, dynamic);

  RETURN_IF_ERROR(AwaitTurn(lock, session));
  RefreshLocked();
  // The change works on a copy, which replaces objects_ only once both the change and enforcement
  // have succeeded; either failure leaves the committed state as it was.
  FilterObjects next = objects_;
  RETURN_IF_ERROR(change(next, dynamic));
  RETURN_IF_ERROR(CommitLocked(next));
  objects_ = std::move(next);
  return {};
}

// Never waits for a transaction to end. While one is open, its owner reads the pending copy and
// other sessions the last committed state.
Result<> FilterStore::Read(uint64_t session,
                           const std::function<Result<>(const FilterObjects&)>& read) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Usable(session));
  if (transaction_owner_ == session) return read(*transaction_);
  RefreshLocked();
  return read(objects_);
}

Result<> FilterStore::Begin(uint64_t session) {
  std::unique_lock lock(mutex_);
  RETURN_IF_ERROR(Usable(session));
  // Checked before AwaitTurn, which lets the owner straight through; the copy below would then
  // replace its pending changes.
  if (transaction_owner_ == session) {
    return FilterError(FilterCode::kTransactionInProgress, "a transaction is in progress");
  }
  RETURN_IF_ERROR(AwaitTurn(lock, session));
  RefreshLocked();
  transaction_owner_ = session;
  transaction_ = objects_;
  return {};
}

Result<> FilterStore::Commit(uint64_t session) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Usable(session));
  if (transaction_owner_ != session) {
    return FilterError(FilterCode::kNoTransaction, "no transaction is in progress");
  }
  // A refused commit leaves the transaction open, for the caller to abort.
  RETURN_IF_ERROR(CommitLocked(*transaction_));
  objects_ = *std::move(transaction_);
  // Moving out of the optional leaves it engaged, and Load would take it for an open transaction.
  transaction_.reset();
  transaction_owner_.reset();
  idle_.notify_all();
  return {};
}

Result<> FilterStore::Abort(uint64_t session) {
  const std::scoped_lock lock(mutex_);
  RETURN_IF_ERROR(Usable(session));
  if (transaction_owner_ != session) {
    return FilterError(FilterCode::kNoTransaction, "no transaction is in progress");
  }
  // Enforcement never saw the pending copy, so there is nothing to take back there.
  transaction_.reset();
  transaction_owner_.reset();
  idle_.notify_all();
  return {};
}

FilterObjects FilterStore::Snapshot() {
  const std::scoped_lock lock(mutex_);
  return objects_;
}

// Loads into the pending copy as well, since its commit would otherwise drop what was loaded. The
// function may thus run twice under one lock, and enforcement is not told.
void FilterStore::Load(const std::function<void(FilterObjects&)>& load) {
  const std::scoped_lock lock(mutex_);
  load(objects_);
  if (transaction_) load(*transaction_);
}

StoreSession::StoreSession(FilterStore& store, const FilterSessionOptions& options)
    : store_(store), id_(store.OpenSession(options.dynamic, options.transaction_wait)) {}

Result<> StoreSession::AddProvider(const FilterProvider& provider) {
  return store_.Change(id_, [&](FilterObjects& objects, bool dynamic) -> Result<> {
    if (objects.providers.contains(provider.key)) {
      return FilterError(FilterCode::kAlreadyExists, "the provider exists");
    }
    if (dynamic && (provider.flags & kProviderPersistent) != 0) {
      return FilterError(FilterCode::kDynamicSession, "a dynamic session adds nothing persistent");
    }
    // The second member is the owner that EndSession looks for: this session if it is dynamic,
    // otherwise 0.
    objects.providers[provider.key] = {provider, dynamic ? id_ : 0};
    return {};
  });
}

Result<> StoreSession::DeleteProvider(const FilterKey& key) {
  return store_.Change(id_, [&](FilterObjects& objects, bool) -> Result<> {
    if (!objects.providers.contains(key)) {
      return FilterError(FilterCode::kProviderNotFound, "no such provider");
    }
    const bool used = std::ranges::any_of(
                          objects.sublayers,
                          [&](const auto& entry) { return entry.second.first.provider == key; }) ||
                      std::ranges::any_of(objects.filters, [&](const auto& entry) {
                        return entry.second.filter.provider == key;
                      });
    if (used) return FilterError(FilterCode::kInUse, "the provider is in use");
    objects.providers.erase(key);
    return {};
  });
}

Result<FilterProvider> StoreSession::GetProvider(const FilterKey& key) {
  FilterProvider provider;
  RETURN_IF_ERROR(store_.Read(id_, [&](const FilterObjects& objects) -> Result<> {
    const auto found = objects.providers.find(key);
    if (found == objects.providers.end()) {
      return FilterError(FilterCode::kProviderNotFound, "no such provider");
    }
    // Copied while the store's mutex is held; a reference into objects could be invalid once Read
    // returns.
    provider = found->second.first;
    return {};
  }));
  return provider;
}

Result<> StoreSession::AddSublayer(const FilterSublayer& sublayer) {
  return store_.Change(id_, [&](FilterObjects& objects, bool dynamic) -> Result<> {
    if (objects.sublayers.contains(sublayer.key)) {
      return FilterError(FilterCode::kAlreadyExists, "the sublayer exists");
    }
    // A sublayer need not have a provider: the zero key means none, but a named one has to exist
    // already.
    if (sublayer.provider != FilterKey{} && !objects.providers.contains(sublayer.provider)) {
      return FilterError(FilterCode::kProviderNotFound, "no such provider");
    }
    if (dynamic && (sublayer.flags & kSublayerPersistent) != 0) {
      return FilterError(FilterCode::kDynamicSession, "a dynamic session adds nothing persistent");
    }
    objects.sublayers[sublayer.key] = {sublayer, dynamic ? id_ : 0};
    return {};
  });
}

Result<> StoreSession::DeleteSublayer(const FilterKey& key) {
  return store_.Change(id_, [&](FilterObjects& objects, bool) -> Result<> {
    if (!objects.sublayers.contains(key)) {
      return FilterError(FilterCode::kSublayerNotFound, "no such sublayer");
    }
    if (std::ranges::any_of(objects.filters, [&](const auto& entry) {
          return entry.second.filter.sublayer == key;
        })) {
      return FilterError(FilterCode::kInUse, "the sublayer holds filters");
    }
    objects.sublayers.erase(key);
    return {};
  });
}

Result<FilterSublayer> StoreSession::GetSublayer(const FilterKey& key) {
  FilterSublayer sublayer;
  RETURN_IF_ERROR(store_.Read(id_, [&](const FilterObjects& objects) -> Result<> {
    const auto found = objects.sublayers.find(key);
    if (found == objects.sublayers.end()) {
      return FilterError(FilterCode::kSublayerNotFound, "no such sublayer");
    }
    sublayer = found->second.first;
    return {};
  }));
  return sublayer;
}

// The order of the checks decides which code a filter with several faults gets: a missing sublayer
// is reported before a missing provider.
Result<uint64_t> StoreSession::AddFilter(const Filter& filter) {
  uint64_t id = 0;
  RETURN_IF_ERROR(store_.Change(id_, [&](FilterObjects& objects, bool dynamic) -> Result<> {
    if (filter.key != FilterKey{} && FindByKey(objects, filter.key) != nullptr) {
      return FilterError(FilterCode::kAlreadyExists, "the filter key is taken");
    }
    if (!objects.sublayers.contains(filter.sublayer)) {
      return FilterError(FilterCode::kSublayerNotFound, "no such sublayer");
    }
    if (filter.provider != FilterKey{} && !objects.providers.contains(filter.provider)) {
      return FilterError(FilterCode::kProviderNotFound, "no such provider");
    }
    if (filter.weight > 15)
      return FilterError(FilterCode::kInvalidWeight, "the weight is too large");
    if (dynamic && (filter.flags & (kFilterPersistent | kFilterBootTime)) != 0) {
      return FilterError(FilterCode::kDynamicSession, "a dynamic session adds nothing persistent");
    }
    for (const FilterCondition& condition : filter.conditions) {
      const auto* remote = std::get_if<match::RemoteAddress>(&condition);
      const bool wrong_family =
          remote != nullptr && ((remote->prefix.addr().Is4() && !IsV4Layer(filter.layer)) ||
                                (remote->prefix.addr().Is6() && !IsV6Layer(filter.layer)));
      if (wrong_family || (remote != nullptr && !remote->prefix.IsValid())) {
        return FilterError(FilterCode::kInvalidParameter, "the address does not suit the layer");
      }
    }

    // next_id belongs to the copied state, so an aborted transaction gives its ids back: if it
    // handed out 7, the next filter gets 7 again.
    id = objects.next_id++;
    StoredFilter& stored = objects.filters[id];
    stored = {.id = id, .filter = filter, .owner = dynamic ? id_ : 0};
    // For id 0x12345, data1 is 0xE0000000, data2 0x0001 and data3 0x2345, which prints as
    // {E0000000-0001-2345-E16E-1E0000000001}.
    if (stored.filter.key == FilterKey{}) {
      // The engine's own choice: unique, and never in the range of anybody's fixed keys.
      stored.filter.key = {.data1 = 0xE0000000 | static_cast<uint32_t>(id >> 32),
                           .data2 = static_cast<uint16_t>(id >> 16),
                           .data3 = static_cast<uint16_t>(id),
                           .data4 = {0xE1, 0x6E, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x01}};
    }
    // Uses the stored key, since filter.key is still zero when the engine chose one.
    objects.keys[stored.filter.key] = id;
    return {};
  }));
  return id;
}

Result<> StoreSession::DeleteFilterById(uint64_t id) {
  return store_.Change(id_, [&](FilterObjects& objects, bool) -> Result<> {
    const auto found = objects.filters.find(id);
    if (found == objects.filters.end()) {
      return FilterError(FilterCode::kFilterNotFound, "no such filter");
    }
    objects.keys.erase(found->second.filter.key);
    objects.filters.erase(found);
    return {};
  });
}

Result<> StoreSession::DeleteFilterByKey(const FilterKey& key) {
  return store_.Change(id_, [&](FilterObjects& objects, bool) -> Result<> {
    const StoredFilter* found = FindByKey(objects, key);
    if (found == nullptr) return FilterError(FilterCode::kFilterNotFound, "no such filter");
    // The pointer found dangles after this line, so keys is cleared by the caller's key.
    objects.filters.erase(found->id);
    objects.keys.erase(key);
    return {};
  });
}

Result<FilterSummary> StoreSession::GetFilterById(uint64_t id) {
  FilterSummary summary;
  RETURN_IF_ERROR(store_.Read(id_, [&](const FilterObjects& objects) -> Result<> {
    const auto found = objects.filters.find(id);
    if (found == objects.filters.end()) {
      return FilterError(FilterCode::kFilterNotFound, "no such filter");
    }
    summary = Summarize(found->second);
    return {};
  }));
  return summary;
}

// Any session may read any filter, whichever session added it.
Result<FilterSummary> StoreSession::GetFilterByKey(const FilterKey& key) {
  FilterSummary summary;
  RETURN_IF_ERROR(store_.Read(id_, [&](const FilterObjects& objects) -> Result<> {
    const StoredFilter* found = FindByKey(objects, key);
    if (found == nullptr) return FilterError(FilterCode::kFilterNotFound, "no such filter");
    summary = Summarize(*found);
    return {};
  }));
  return summary;
}

}  // namespace brindlex::os
