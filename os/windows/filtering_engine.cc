// The filtering engine on Windows: the filtering platform's procedures, called with the
// structures they take. Everything the engine hands back is released with its own FreeMemory on
// every way out.

#include "os/windows/filtering_engine.h"

#include <mutex>
#include <optional>
#include <vector>

#include "os/errors.h"
#include "os/processes.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

// What the headers of this compiler lack.
constexpr UINT32 kSessionDynamic = 0x1;
constexpr UINT32 kConditionIsLoopback = 0x1;

// The structures cross into the engine as raw memory, so a header that lays them out otherwise
// must stop the build. The sizes are those with 8-byte pointers: FWP_VALUE0 is a 4-byte type, 4
// bytes of padding and an 8-byte union, 16 in all.
static_assert(sizeof(FWPM_SESSION0) == 72);
static_assert(sizeof(FWPM_PROVIDER0) == 64);
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(sizeof(FWPM_FILTER0) == 200);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(sizeof(FWP_VALUE0) == 16);
static_assert(sizeof(FWPM_ACTION0) == 20);
static_assert(sizeof(GUID) == sizeof(FilterKey));

GUID ToGuid(const FilterKey& key) {
  GUID guid{key.data1, key.data2, key.data3, {}};
  std::copy(key.data4.begin(), key.data4.end(), guid.Data4);
  return guid;
}

FilterKey FromGuid(const GUID& guid) {
  FilterKey key{guid.Data1, guid.Data2, guid.Data3, {}};
  std::copy(std::begin(guid.Data4), std::end(guid.Data4), key.data4.begin());
  return key;
}

// The procedures return their error code and do not leave it in GetLastError, so it is passed in.
// A result of 5 from FwpmFilterAdd0 reads as "FwpmFilterAdd0 (0x00000005)".
Result<> Check(DWORD result, std::string_view what) {
  if (result == 0) return {};
  return Error::System(fmt::format("{} (0x{:08X})", what, static_cast<uint32_t>(result)), result);
}

std::string NarrowOrEmpty(const wchar_t* text) { return text == nullptr ? "" : Narrow(text); }

// Engine memory, released when this goes.
template <typename T>
class EngineMemory {
 public:
  // Keeps only a reference, so the table of procedures must outlive this.
  explicit EngineMemory(const WfpProcedures& procedures) : procedures_(procedures) {}
  EngineMemory(const EngineMemory&) = delete;
  EngineMemory& operator=(const EngineMemory&) = delete;
  ~EngineMemory() {
    if (pointer_ != nullptr) procedures_.free_memory(reinterpret_cast<void**>(&pointer_));
  }
  // For one call only: a second result would overwrite the pointer to the first before it is
  // released.
  T** out() { return &pointer_; }
  T* get() const { return pointer_; }

 private:
  const WfpProcedures& procedures_;
  T* pointer_ = nullptr;
};

// A condition with the value it points to, kept alive until the engine has read it.
struct Condition {
  // For the wider types this points to a member below it, so once filled a Condition must stay
  // where it is: a copy would point into the original.
  FWPM_FILTER_CONDITION0 condition{};
  UINT64 uint64 = 0;
  FWP_V4_ADDR_AND_MASK v4{};
  FWP_V6_ADDR_AND_MASK v6{};
  FWP_BYTE_BLOB blob{};
};

// Chooses field, type and value by the kind of test. Numbers up to 32 bits sit in the value
// itself; the rest are reached by pointers into `out` or, for an application, into `condition`, so
// both must live until the filter is added. A new kind needs a branch of its own, for the chain
// has no last else that would stop the build.
void Fill(Condition& out, const FilterCondition& condition) {
  FWPM_FILTER_CONDITION0& c = out.condition;
  c.matchType = FWP_MATCH_EQUAL;
  std::visit(
      [&](const auto& test) {
        using T = std::decay_t<decltype(test)>;
        if constexpr (std::is_same_v<T, match::Loopback>) {
          c.fieldKey = kConditionFlags;
          // Tests that the loopback bit is set, whatever the other flags are; equality would fail
          // as soon as another flag came with it.
          c.matchType = FWP_MATCH_FLAGS_ALL_SET;
          c.conditionValue.type = FWP_UINT32;
          c.conditionValue.uint32 = kConditionIsLoopback;
        } else if constexpr (std::is_same_v<T, match::LocalInterface>) {
          c.fieldKey = kConditionLocalInterface;
          out.uint64 = test.luid;
          c.conditionValue.type = FWP_UINT64;
          c.conditionValue.uint64 = &out.uint64;
        } else if constexpr (std::is_same_v<T, match::Protocol>) {
          c.fieldKey = kConditionProtocol;
          c.conditionValue.type = FWP_UINT8;
          c.conditionValue.uint8 = test.number;
        } else if constexpr (std::is_same_v<T, match::RemotePort>) {
          c.fieldKey = kConditionRemotePort;
          c.conditionValue.type = FWP_UINT16;
          c.conditionValue.uint16 = test.port;
        } else if constexpr (std::is_same_v<T, match::LocalPort>) {
          c.fieldKey = kConditionLocalPort;
          c.conditionValue.type = FWP_UINT16;
          c.conditionValue.uint16 = test.port;
        } else if constexpr (std::is_same_v<T, match::RemoteAddress>) {
          c.fieldKey = kConditionRemoteAddress;
          const Prefix prefix = test.prefix.Masked();
          const Bytes bytes = prefix.addr().bytes();
          if (prefix.addr().Is4()) {
            // In host order, a.b.c.d being a·2^24 + b·2^16 + c·2^8 + d.
            out.v4.addr = (UINT32{bytes[0]} << 24) | (UINT32{bytes[1]} << 16) |
                          (UINT32{bytes[2]} << 8) | UINT32{bytes[3]};
            out.v4.mask = prefix.bits() == 0 ? 0 : ~UINT32{0} << (32 - prefix.bits());
            c.conditionValue.type = FWP_V4_ADDR_MASK;
            c.conditionValue.v4AddrMask = &out.v4;
          } else {
            std::copy(bytes.begin(), bytes.end(), out.v6.addr);
            out.v6.prefixLength = static_cast<UINT8>(prefix.bits());
            c.conditionValue.type = FWP_V6_ADDR_MASK;
            c.conditionValue.v6AddrMask = &out.v6;
          }
        } else if constexpr (std::is_same_v<T, match::Application>) {
          c.fieldKey = kConditionAppId;
          out.blob.size = static_cast<UINT32>(test.id.size());
          // Points to the caller's bytes without a copy; the cast is there because the structure
          // has no const pointer.
          out.blob.data = const_cast<UINT8*>(test.id.data());
          c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
          c.conditionValue.byteBlob = &out.blob;
        }
      },
      condition);
}

// Runs while the caller's EngineMemory still holds the filter. Of the conditions only the number
// is kept.
FilterSummary Summarize(const FWPM_FILTER0& filter) {
  return {.key = FromGuid(filter.filterKey),
          .name = NarrowOrEmpty(filter.displayData.name),
          .flags = filter.flags,
          .layer = FromGuid(filter.layerKey),
          .conditions = filter.numFilterConditions,
          .action = filter.action.type};
}

// An open session that owns its engine handle. Each method prepares what its procedure takes,
// makes the call and puts the procedure's name in the error. Transactions are left to the caller,
// who must follow Begin with Commit or Abort.
class WfpSession final : public FilterSession {
 public:
  WfpSession(const WfpProcedures& procedures, HANDLE handle)
      : procedures_(procedures), handle_(handle) {}
  // Closing also aborts a transaction still open and, in a dynamic session, deletes the objects
  // added through it.
  ~WfpSession() override { procedures_.engine_close(handle_); }

  Result<> Begin() override {
    return Check(procedures_.transaction_begin(handle_, 0), "FwpmTransactionBegin0");
  }
  Result<> Commit() override {
    return Check(procedures_.transaction_commit(handle_), "FwpmTransactionCommit0");
  }
  Result<> Abort() override {
    return Check(procedures_.transaction_abort(handle_), "FwpmTransactionAbort0");
  }

  Result<> AddProvider(const FilterProvider& provider) override {
    // The structure takes pointers to mutable text, so these copies must live until the call
    // returns.
    std::wstring name = Wide(provider.name);
    std::wstring description = Wide(provider.description);
    std::wstring service = Wide(provider.service_name);
    FWPM_PROVIDER0 record{};
    record.providerKey = ToGuid(provider.key);
    record.displayData.name = name.data();
    record.displayData.description = description.data();
    record.flags = provider.flags;
    // Null says that no service belongs to the provider; GetProvider turns it back into an empty
    // name.
    record.serviceName = service.empty() ? nullptr : service.data();
    return Check(procedures_.provider_add(handle_, &record, nullptr), "FwpmProviderAdd0");
  }

  Result<> DeleteProvider(const FilterKey& key) override {
    const GUID guid = ToGuid(key);
    return Check(procedures_.provider_delete_by_key(handle_, &guid), "FwpmProviderDeleteByKey0");
  }

  Result<FilterProvider> GetProvider(const FilterKey& key) override {
    const GUID guid = ToGuid(key);
    EngineMemory<FWPM_PROVIDER0> got(procedures_);
    RETURN_IF_ERROR(
        Check(procedures_.provider_get_by_key(handle_, &guid, got.out()), "FwpmProviderGetByKey0"));
    const FWPM_PROVIDER0& provider = *got.get();
    return FilterProvider{.key = FromGuid(provider.providerKey),
                          .name = NarrowOrEmpty(provider.displayData.name),
                          .description = NarrowOrEmpty(provider.displayData.description),
                          .flags = provider.flags,
                          .service_name = NarrowOrEmpty(provider.serviceName)};
  }

  Result<> AddSublayer(const FilterSublayer& sublayer) override {
    std::wstring name = Wide(sublayer.name);
    std::wstring description = Wide(sublayer.description);
    GUID provider = ToGuid(sublayer.provider);
    FWPM_SUBLAYER0 record{};
    record.subLayerKey = ToGuid(sublayer.key);
    record.displayData.name = name.data();
    record.displayData.description = description.data();
    record.flags = static_cast<UINT16>(sublayer.flags);
    // A default key stands for no provider, both here and in what GetSublayer returns.
    record.providerKey = sublayer.provider == FilterKey{} ? nullptr : &provider;
    record.weight = sublayer.weight;
    return Check(procedures_.sublayer_add(handle_, &record, nullptr), "FwpmSubLayerAdd0");
  }

  Result<> DeleteSublayer(const FilterKey& key) override {
    const GUID guid = ToGuid(key);
    return Check(procedures_.sublayer_delete_by_key(handle_, &guid), "FwpmSubLayerDeleteByKey0");
  }

  Result<FilterSublayer> GetSublayer(const FilterKey& key) override {
    const GUID guid = ToGuid(key);
    EngineMemory<FWPM_SUBLAYER0> got(procedures_);
    RETURN_IF_ERROR(
        Check(procedures_.sublayer_get_by_key(handle_, &guid, got.out()), "FwpmSubLayerGetByKey0"));
    const FWPM_SUBLAYER0& sublayer = *got.get();
    return FilterSublayer{
        .key = FromGuid(sublayer.subLayerKey),
        .name = NarrowOrEmpty(sublayer.displayData.name),
        .description = NarrowOrEmpty(sublayer.displayData.description),
        .flags = sublayer.flags,
        .provider = sublayer.providerKey ? FromGuid(*sublayer.providerKey) : FilterKey{},
        .weight = sublayer.weight,
    };
  }

  Result<uint64_t> AddFilter(const Filter& filter) override {
    std::wstring name = Wide(filter.name);
    GUID provider = ToGuid(filter.provider);
    // Made at full size at once, since the records point into its elements and growth would move
    // them. `records` may grow freely: its copies carry the same pointers.
    std::vector<Condition> conditions(filter.conditions.size());
    std::vector<FWPM_FILTER_CONDITION0> records;
    // The engine joins conditions on different fields with AND and those on the same field with
    // OR, so two RemotePort tests match either port.
    for (size_t i = 0; i < filter.conditions.size(); ++i) {
      Fill(conditions[i], filter.conditions[i]);
      records.push_back(conditions[i].condition);
    }

    FWPM_FILTER0 record{};
    record.filterKey = ToGuid(filter.key);
    record.displayData.name = name.data();
    record.displayData.description = name.data();
    record.flags = filter.flags;
    record.providerKey = filter.provider == FilterKey{} ? nullptr : &provider;
    record.layerKey = ToGuid(filter.layer);
    record.subLayerKey = ToGuid(filter.sublayer);
    // Given as 8 bits, the weight names a range from 0 to 15, and the engine orders the filters
    // within one range by itself.
    record.weight.type = FWP_UINT8;
    record.weight.uint8 = filter.weight;
    record.numFilterConditions = static_cast<UINT32>(records.size());
    // Without conditions the filter matches everything at its layer.
    record.filterCondition = records.empty() ? nullptr : records.data();
    record.action.type = filter.action;
    // Chosen by the engine, unlike the key, and what DeleteFilterById and GetFilterById take.
    UINT64 id = 0;
    RETURN_IF_ERROR(
        Check(procedures_.filter_add(handle_, &record, nullptr, &id), "FwpmFilterAdd0"));
    return id;
  }

  Result<> DeleteFilterById(uint64_t id) override {
    return Check(procedures_.filter_delete_by_id(handle_, id), "FwpmFilterDeleteById0");
  }

  Result<> DeleteFilterByKey(const FilterKey& key) override {
    const GUID guid = ToGuid(key);
    return Check(procedures_.filter_delete_by_key(handle_, &guid), "FwpmFilterDeleteByKey0");
  }

  Result<FilterSummary> GetFilterById(uint64_t id) override {
    EngineMemory<FWPM_FILTER0> got(procedures_);
    RETURN_IF_ERROR(
        Check(procedures_.filter_get_by_id(handle_, id, got.out()), "FwpmFilterGetById0"));
    return Summarize(*got.get());
  }

  Result<FilterSummary> GetFilterByKey(const FilterKey& key) override {
    const GUID guid = ToGuid(key);
    EngineMemory<FWPM_FILTER0> got(procedures_);
    RETURN_IF_ERROR(
        Check(procedures_.filter_get_by_key(handle_, &guid, got.out()), "FwpmFilterGetByKey0"));
    return Summarize(*got.get());
  }

 private:
  // Belongs to the WfpEngine that opened the session, which must therefore outlive it.
  const WfpProcedures& procedures_;
  const HANDLE handle_;
};

// Loads the procedures at first need and opens sessions that share them. Once set, the table is
// not changed again, so Open and OwnAppId may read it without the lock after Load has succeeded.
class WfpEngine final : public FilterEngine {
 public:
  explicit WfpEngine(std::function<Result<WfpProcedures>()> load) : load_(std::move(load)) {}

  Result<> Load() override {
    const std::scoped_lock lock(mutex_);
    if (procedures_) return {};
    // A failure leaves the table unset, and the next call tries again.
    ASSIGN_OR_RETURN(procedures_, load_());
    return {};
  }

  Result<std::unique_ptr<FilterSession>> Open(const FilterSessionOptions& options) override {
    RETURN_IF_ERROR(Load());
    std::wstring name = Wide(options.name);
    FWPM_SESSION0 session{};
    session.displayData.name = name.data();
    session.displayData.description = name.data();
    // Objects added in a dynamic session vanish when it ends, even by a crash; others stay after
    // it.
    session.flags = options.dynamic ? kSessionDynamic : 0;
    // Counted in milliseconds; 0 leaves the wait to the engine's default.
    session.txnWaitTimeoutInMSec = static_cast<UINT32>(options.transaction_wait.count());
    HANDLE handle = nullptr;
    // A null server is this machine, and a null identity the caller's own.
    RETURN_IF_ERROR(
        Check(procedures_->engine_open(nullptr, kAuthnDefault, nullptr, &session, &handle),
              "FwpmEngineOpen0"));
    return std::make_unique<WfpSession>(*procedures_, handle);
  }

  // Asks the engine for the id, since match::Application compares against the engine's form of the
  // path and not the path itself.
  Result<ByteVector> OwnAppId() override {
    RETURN_IF_ERROR(Load());
    ASSIGN_OR_RETURN(const std::string path, ExecutablePath());
    EngineMemory<FWP_BYTE_BLOB> blob(*procedures_);
    RETURN_IF_ERROR(Check(procedures_->app_id_from_file_name(Wide(path).c_str(), blob.out()),
                          "FwpmGetAppIdFromFileName0"));
    const FWP_BYTE_BLOB& id = *blob.get();
    return ByteVector(id.data, id.data + id.size);
  }

 private:
  const std::function<Result<WfpProcedures>()> load_;
  std::mutex mutex_;
  std::optional<WfpProcedures> procedures_;
};

// Takes the type from the member it fills, and nothing compares it with the real signature, so a
// wrong declaration shows only when called.
template <typename T>
Result<> Find(HMODULE library, const char* name, T& procedure) {
  procedure = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  if (procedure == nullptr) return LastError().Wrap(name);
  return {};
}

}  // namespace

Result<WfpProcedures> LoadSystemProcedures() {
  // From the system folder only, and never unloaded.
  const HMODULE library = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return LastError().Wrap("fwpuclnt.dll");
  // One missing procedure fails the whole load with its name, so a table from here needs no test
  // for null before a call.
  WfpProcedures p;
  RETURN_IF_ERROR(Find(library, "FwpmEngineOpen0", p.engine_open));
  RETURN_IF_ERROR(Find(library, "FwpmEngineClose0", p.engine_close));
  RETURN_IF_ERROR(Find(library, "FwpmTransactionBegin0", p.transaction_begin));
  RETURN_IF_ERROR(Find(library, "FwpmTransactionCommit0", p.transaction_commit));
  RETURN_IF_ERROR(Find(library, "FwpmTransactionAbort0", p.transaction_abort));
  RETURN_IF_ERROR(Find(library, "FwpmProviderAdd0", p.provider_add));
  RETURN_IF_ERROR(Find(library, "FwpmProviderDeleteByKey0", p.provider_delete_by_key));
  RETURN_IF_ERROR(Find(library, "FwpmProviderGetByKey0", p.provider_get_by_key));
  RETURN_IF_ERROR(Find(library, "FwpmSubLayerAdd0", p.sublayer_add));
  RETURN_IF_ERROR(Find(library, "FwpmSubLayerDeleteByKey0", p.sublayer_delete_by_key));
  RETURN_IF_ERROR(Find(library, "FwpmSubLayerGetByKey0", p.sublayer_get_by_key));
  RETURN_IF_ERROR(Find(library, "FwpmFilterAdd0", p.filter_add));
  RETURN_IF_ERROR(Find(library, "FwpmFilterDeleteById0", p.filter_delete_by_id));
  RETURN_IF_ERROR(Find(library, "FwpmFilterDeleteByKey0", p.filter_delete_by_key));
  RETURN_IF_ERROR(Find(library, "FwpmFilterGetByKey0", p.filter_get_by_key));
  RETURN_IF_ERROR(Find(library, "FwpmFilterGetById0", p.filter_get_by_id));
  RETURN_IF_ERROR(Find(library, "FwpmGetAppIdFromFileName0", p.app_id_from_file_name));
  RETURN_IF_ERROR(Find(library, "FwpmFreeMemory0", p.free_memory));
  return p;
}

// Does not call `load` yet; that waits for the first Load, Open or OwnAppId.
std::unique_ptr<FilterEngine> NewWfpEngine(std::function<Result<WfpProcedures>()> load) {
  return std::make_unique<WfpEngine>(std::move(load));
}

FilterEngine& FilterEngine::System() {
  // Built at the first call, once even among threads, and destroyed at exit, so sessions must be
  // gone by then.
  static const std::unique_ptr<FilterEngine> engine = NewWfpEngine(LoadSystemProcedures);
  return *engine;
}

}  // namespace brindlex::os
