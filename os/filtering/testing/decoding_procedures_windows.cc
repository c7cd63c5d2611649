/*
 * Decodes Windows Filtering Platform structures into the portable filter types, runs each
 * operation on a StoreSession, and encodes what is read back as platform structures.
 * DecodingProcedures must come first, since it sets the store that EngineOpen opens sessions on.
 * EngineOpen gives out a handle, and the later calls find their session by it through SessionOf.
 * Results travel in single blocks from HandOut, which stay on record until FreeMemory takes them
 * back. The handles, the store pointer and that record sit in one process-wide Library, whose
 * mutex is not held while a session calls the store.
 */
#include <windows.h>

#include <fwpmu.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/error.h"
#include "os/filtering/testing/decoding_procedures.h"
#include "os/windows/filtering_engine.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

// Answers a structure or argument that cannot be decoded, and stands in for an error that carries
// no code of its own.
constexpr DWORD kInvalidParameter = static_cast<DWORD>(FilterCode::kInvalidParameter);
// The one session flag EngineOpen accepts; a session with any other bit set is refused.
constexpr UINT32 kSessionDynamic = 0x1;

// The three integer fields are copied as values and the last eight bytes as they lie, so no byte
// order changes and Guid gives back the same GUID.
FilterKey Key(const GUID& guid) {
  FilterKey key{guid.Data1, guid.Data2, guid.Data3, {}};
  std::memcpy(key.data4.data(), guid.Data4, 8);
  return key;
}

// The inverse of Key: a key that came in through an add goes out equal from the matching get.
GUID Guid(const FilterKey& key) {
  GUID guid{key.data1, key.data2, key.data3, {}};
  std::memcpy(guid.Data4, key.data4.data(), 8);
  return guid;
}

// A null string and an empty one are the same once decoded, so encoders that care must choose
// which of the two to give back.
std::string Text(const wchar_t* text) { return text == nullptr ? "" : Narrow(text); }

// The engine behind the table: the store, its sessions by handle, and the memory handed out.
struct Library {
  // Guards the members below. Hold it for lookups and bookkeeping, not across a call into the
  // store, which can wait for another session's transaction.
  std::mutex mutex;
  FilterStore* store = nullptr;
  // Owns the sessions. A pointer from SessionOf lasts until EngineClose removes the entry, so a
  // handle must not be closed while another call is using it.
  std::map<HANDLE, std::unique_ptr<StoreSession>> sessions;
  // Starts at 1, so that no handle is null, and only grows, so that a closed handle stays unknown
  // instead of naming a newer session.
  uintptr_t next_handle = 1;
  // The addresses of blocks not yet freed: FreeMemory checks against it, and its size is the count
  // that UnfreedDecodedMemory reports.
  std::set<void*> handed_out;
};

// The table's procedures carry no context argument, so they reach their state here. It is built on
// first use, which C++ guarantees to happen once even with several threads.
Library& TheLibrary() {
  static Library library;
  return library;
}

// Zero is success to the callers of the platform's API. An error without a code becomes
// kInvalidParameter, so that it still reads as a failure.
DWORD CodeOf(const Result<>& result) {
  if (result) return 0;
  return result.error().code().value_or(kInvalidParameter);
}

// Returns null for an unknown or closed handle. The lock is released on return: if it were held
// while one session waited for its turn in the store, the session whose transaction is open could
// not be looked up to commit it.
StoreSession* SessionOf(HANDLE handle) {
  Library& library = TheLibrary();
  const std::scoped_lock lock(library.mutex);
  const auto found = library.sessions.find(handle);
  return found == library.sessions.end() ? nullptr : found->second.get();
}

// Memory as the engine gives it: one block, which FreeMemory must give back.
template <typename T>
T* HandOut(size_t extra = 0) {
  // The block is zeroed, so fields that an encoder leaves alone read as zero or null. The `extra`
  // bytes lie behind the structure for its strings and other data, which lets one free release
  // everything.
  void* block = std::calloc(1, sizeof(T) + extra);
  Library& library = TheLibrary();
  const std::scoped_lock lock(library.mutex);
  library.handed_out.insert(block);
  return static_cast<T*>(block);
}

// A wide copy of `text` at `place`, and the place after it.
wchar_t* Place(wchar_t*& place, const std::string& text) {
  // The caller must have reserved WideRoom(text) bytes at `place`. The copy includes the
  // terminator: "ab" takes three characters and moves `place` on by three, so the next string
  // starts right behind it.
  const std::wstring wide = Wide(text);
  wchar_t* start = place;
  std::memcpy(start, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  place += wide.size() + 1;
  return start;
}

// Counts bytes, not characters, with the terminator: "abc" needs (3 + 1) * 2 = 8 bytes, and an
// empty string still needs 2. It measures the same conversion that Place writes, so the two must
// change together.
size_t WideRoom(const std::string& text) { return (Wide(text).size() + 1) * sizeof(wchar_t); }

// Accepts a condition only if its field, match type and value type all fit one of the forms below.
// The value is a union, so its type has to be tested before a member is read, and pointer members
// are tested for null before they are followed.
Result<FilterCondition> Decode(const FWPM_FILTER_CONDITION0& c) {
  const FWP_CONDITION_VALUE0& value = c.conditionValue;
  const bool equal = c.matchType == FWP_MATCH_EQUAL;
  // The flags condition is taken in one form only, all-set with the value 1; any other value falls
  // through to the error at the end.
  if (IsEqualGUID(c.fieldKey, kConditionFlags) && c.matchType == FWP_MATCH_FLAGS_ALL_SET &&
      value.type == FWP_UINT32 && value.uint32 == 1) {
    return match::Loopback{};
  }
  // The platform keeps a 64-bit value behind a pointer, while the smaller integers below lie in
  // the union itself.
  if (IsEqualGUID(c.fieldKey, kConditionLocalInterface) && equal && value.type == FWP_UINT64 &&
      value.uint64 != nullptr) {
    return match::LocalInterface{*value.uint64};
  }
  if (IsEqualGUID(c.fieldKey, kConditionProtocol) && equal && value.type == FWP_UINT8) {
    return match::Protocol{value.uint8};
  }
  if (IsEqualGUID(c.fieldKey, kConditionRemotePort) && equal && value.type == FWP_UINT16) {
    return match::RemotePort{value.uint16};
  }
  if (IsEqualGUID(c.fieldKey, kConditionLocalPort) && equal && value.type == FWP_UINT16) {
    return match::LocalPort{value.uint16};
  }
  if (IsEqualGUID(c.fieldKey, kConditionRemoteAddress) && equal && value.type == FWP_V4_ADDR_MASK &&
      value.v4AddrMask != nullptr) {
    const UINT32 addr = value.v4AddrMask->addr;
    const UINT32 mask = value.v4AddrMask->mask;
    // The number of set bits is the prefix length if the mask is contiguous, which the next line
    // tests.
    const int bits = std::popcount(mask);
    // Shifting out as many bits as are set must leave nothing. 0xFFFFFF00 has 24 set and shifts to
    // 0, so it is a /24; 0xFF00FF00 has 16 set and leaves 0xFF000000, so it is refused. A full
    // mask skips the test because shifting a 32-bit value by 32 is undefined.
    if (bits != 32 && (mask << bits) != 0) return Error("a mask that is no prefix");
    // With the mask 0xFF000000, the address 0x0A000001 leaves 1 outside the mask and is refused,
    // while 0x0A000000 passes.
    if ((addr & ~mask) != 0) return Error("host bits beside the mask");
    // The address is a host-order integer with its first octet on top: 0x0A010200 becomes
    // 10.1.2.0.
    return match::RemoteAddress{Prefix(IpAddr::V4(addr >> 24, addr >> 16, addr >> 8, addr), bits)};
  }
  // IPv6 brings a prefix length in place of a mask, so only its range needs testing; a length over
  // 128 ends in the error below.
  if (IsEqualGUID(c.fieldKey, kConditionRemoteAddress) && equal && value.type == FWP_V6_ADDR_MASK &&
      value.v6AddrMask != nullptr && value.v6AddrMask->prefixLength <= 128) {
    return match::RemoteAddress{
        Prefix(IpAddr::FromBytes(value.v6AddrMask->addr), value.v6AddrMask->prefixLength)};
  }
  // The bytes are copied, so the stored condition does not depend on the caller's blob after the
  // call.
  if (IsEqualGUID(c.fieldKey, kConditionAppId) && equal && value.type == FWP_BYTE_BLOB_TYPE &&
      value.byteBlob != nullptr && value.byteBlob->data != nullptr) {
    return match::Application{
        ByteVector(value.byteBlob->data, value.byteBlob->data + value.byteBlob->size)};
  }
  // Any mismatch above ends here, and FilterAdd then refuses the whole filter with
  // kInvalidParameter.
  return Error("a condition that the layers do not take");
}

// Takes only a local engine with default authentication and no identity, and requires a session
// structure, though the strings within it may be null.
DWORD WINAPI EngineOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                        const FWPM_SESSION0* session, HANDLE* handle) {
  if (server != nullptr || authn != kAuthnDefault || identity != nullptr || session == nullptr ||
      handle == nullptr || (session->flags & ~kSessionDynamic) != 0) {
    return kInvalidParameter;
  }
  Library& library = TheLibrary();
  // The store session is made before the library's lock is taken, so the two locks are not nested.
  auto opened = std::make_unique<StoreSession>(
      *library.store, FilterSessionOptions{.name = Text(session->displayData.name),
                                           .dynamic = (session->flags & kSessionDynamic) != 0,
                                           .transaction_wait = std::chrono::milliseconds(
                                               session->txnWaitTimeoutInMSec)});
  const std::scoped_lock lock(library.mutex);
  *handle = std::bit_cast<HANDLE>(library.next_handle++);
  library.sessions[*handle] = std::move(opened);
  return 0;
}

DWORD WINAPI EngineClose(HANDLE handle) {
  // Declared outside the block so that the session is destroyed after the lock is released: its
  // destructor calls the store's CloseSession, which takes the store's own lock.
  std::unique_ptr<StoreSession> closing;
  {
    Library& library = TheLibrary();
    const std::scoped_lock lock(library.mutex);
    const auto found = library.sessions.find(handle);
    if (found == library.sessions.end()) return ERROR_INVALID_HANDLE;
    closing = std::move(found->second);
    library.sessions.erase(found);
  }
  return 0;
}

// Makes a table procedure out of a StoreSession method whose arguments need no decoding. Methods
// that take keys or structures have procedures of their own, which decode first.
template <auto Method, typename... Args>
DWORD WINAPI Forward(HANDLE handle, Args... args) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf((session->*Method)(args...));
}

// Flags are refused before the handle is looked up, so a call with both wrong answers
// kInvalidParameter.
DWORD WINAPI TransactionBegin(HANDLE handle, UINT32 flags) {
  if (flags != 0) return kInvalidParameter;
  return Forward<&StoreSession::Begin>(handle);
}

// A security descriptor or provider data would not reach the store, so a caller who passes either
// is refused rather than having it dropped.
DWORD WINAPI ProviderAdd(HANDLE handle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) {
  if (provider == nullptr || sd != nullptr || provider->providerData.size != 0) {
    return kInvalidParameter;
  }
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->AddProvider({.key = Key(provider->providerKey),
                                      .name = Text(provider->displayData.name),
                                      .description = Text(provider->displayData.description),
                                      .flags = provider->flags,
                                      .service_name = Text(provider->serviceName)}));
}

// A null key gets the same answer as an unknown handle, here and in the other procedures that take
// a key.
DWORD WINAPI ProviderDelete(HANDLE handle, const GUID* key) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->DeleteProvider(Key(*key)));
}

DWORD WINAPI ProviderGet(HANDLE handle, const GUID* key, FWPM_PROVIDER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  const Result<FilterProvider> got = session->GetProvider(Key(*key));
  // The error is rewrapped because CodeOf takes a Result without a value. `*out` is left untouched
  // on failure.
  if (!got) return CodeOf(Result<>(got.error()));
  // Room is reserved for all three strings, even for an empty service name that is not written.
  FWPM_PROVIDER0* provider = HandOut<FWPM_PROVIDER0>(
      WideRoom(got->name) + WideRoom(got->description) + WideRoom(got->service_name));
  auto* cursor = reinterpret_cast<wchar_t*>(provider + 1);
  provider->providerKey = Guid(got->key);
  provider->flags = got->flags;
  provider->displayData.name = Place(cursor, got->name);
  provider->displayData.description = Place(cursor, got->description);
  // An empty service name goes out as null, which Text reads back as empty. The name and
  // description go out as empty strings instead.
  provider->serviceName = got->service_name.empty() ? nullptr : Place(cursor, got->service_name);
  *out = provider;
  return 0;
}

DWORD WINAPI SublayerAdd(HANDLE handle, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR sd) {
  if (sublayer == nullptr || sd != nullptr || sublayer->providerData.size != 0) {
    return kInvalidParameter;
  }
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  // A null provider key is stored as the all-default FilterKey, which SublayerGet turns back into
  // null.
  return CodeOf(session->AddSublayer(
      {.key = Key(sublayer->subLayerKey),
       .name = Text(sublayer->displayData.name),
       .description = Text(sublayer->displayData.description),
       .flags = sublayer->flags,
       .provider = sublayer->providerKey ? Key(*sublayer->providerKey) : FilterKey{},
       .weight = sublayer->weight}));
}

DWORD WINAPI SublayerDelete(HANDLE handle, const GUID* key) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->DeleteSublayer(Key(*key)));
}

DWORD WINAPI SublayerGet(HANDLE handle, const GUID* key, FWPM_SUBLAYER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  const Result<FilterSublayer> got = session->GetSublayer(Key(*key));
  if (!got) return CodeOf(Result<>(got.error()));
  // The block holds the structure, then one GUID, then the two strings. The GUID precedes the
  // strings because text of arbitrary length would not keep its alignment.
  FWPM_SUBLAYER0* sublayer =
      HandOut<FWPM_SUBLAYER0>(sizeof(GUID) + WideRoom(got->name) + WideRoom(got->description));
  sublayer->subLayerKey = Guid(got->key);
  sublayer->flags = static_cast<UINT16>(got->flags);
  sublayer->weight = got->weight;
  auto* provider = reinterpret_cast<GUID*>(sublayer + 1);
  *provider = Guid(got->provider);
  // The GUID's place is filled either way, but the pointer is set only when the sublayer has a
  // provider; the strings start behind that place in both cases.
  sublayer->providerKey = got->provider == FilterKey{} ? nullptr : provider;
  auto* cursor = reinterpret_cast<wchar_t*>(provider + 1);
  sublayer->displayData.name = Place(cursor, got->name);
  sublayer->displayData.description = Place(cursor, got->description);
  *out = sublayer;
  return 0;
}

// The engine names a filter once, so its description is its name.
DWORD WINAPI FilterAdd(HANDLE handle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                       UINT64* id) {
  // The weight must be given as FWP_UINT8, and the action must be a plain block or permit. A null
  // condition array is fine as long as the count is zero.
  if (filter == nullptr || sd != nullptr || filter->weight.type != FWP_UINT8 ||
      filter->providerData.size != 0 ||
      (filter->numFilterConditions > 0 && filter->filterCondition == nullptr) ||
      (filter->action.type != FWP_ACTION_BLOCK && filter->action.type != FWP_ACTION_PERMIT)) {
    return kInvalidParameter;
  }
  Filter decoded{.key = Key(filter->filterKey),
                 .name = Text(filter->displayData.name),
                 .flags = filter->flags,
                 .provider = filter->providerKey ? Key(*filter->providerKey) : FilterKey{},
                 .layer = Key(filter->layerKey),
                 .sublayer = Key(filter->subLayerKey),
                 .weight = filter->weight.uint8,
                 .action = filter->action.type};
  // Only the name is stored and HandFilter gives it back for both fields, so a differing
  // description would be lost.
  if (Text(filter->displayData.description) != decoded.name) return kInvalidParameter;
  // Every condition is decoded before the store is called, so one that cannot be decoded leaves no
  // partial filter behind.
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    const Result<FilterCondition> condition = Decode(filter->filterCondition[i]);
    if (!condition) return kInvalidParameter;
    decoded.conditions.push_back(*condition);
  }
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  const Result<uint64_t> added = session->AddFilter(decoded);
  if (!added) return CodeOf(Result<>(added.error()));
  // The id is written only on success, and a caller who does not need it may pass null.
  if (id != nullptr) *id = *added;
  return 0;
}

DWORD WINAPI FilterDeleteById(HANDLE handle, UINT64 id) {
  return Forward<&StoreSession::DeleteFilterById, uint64_t>(handle, id);
}

DWORD WINAPI FilterDeleteByKey(HANDLE handle, const GUID* key) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->DeleteFilterByKey(Key(*key)));
}

// The shared end of both filter lookups. A summary has the number of conditions but not the
// conditions, so filterCondition stays null from HandOut's zeroing even when the count is not
// zero; callers must not walk it.
DWORD HandFilter(const Result<FilterSummary>& got, FWPM_FILTER0** out) {
  if (!got) return CodeOf(Result<>(got.error()));
  // Twice the name's room, because the name is written a second time as the description.
  FWPM_FILTER0* filter = HandOut<FWPM_FILTER0>(WideRoom(got->name) * 2);
  auto* cursor = reinterpret_cast<wchar_t*>(filter + 1);
  filter->filterKey = Guid(got->key);
  filter->displayData.name = Place(cursor, got->name);
  filter->displayData.description = Place(cursor, got->name);
  filter->flags = got->flags;
  filter->layerKey = Guid(got->layer);
  filter->numFilterConditions = got->conditions;
  filter->action.type = got->action;
  *out = filter;
  return 0;
}

DWORD WINAPI FilterGetByKey(HANDLE handle, const GUID* key, FWPM_FILTER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  return HandFilter(session->GetFilterByKey(Key(*key)), out);
}

DWORD WINAPI FilterGetById(HANDLE handle, UINT64 id, FWPM_FILTER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  return HandFilter(session->GetFilterById(id), out);
}

// The platform's id of a program is its path in the kernel's form, in UTF-16 with its null; the
// path's own form is close enough for matching within this engine.
DWORD WINAPI AppIdFromFileName(const wchar_t* path, FWP_BYTE_BLOB** out) {
  if (path == nullptr || out == nullptr) return kInvalidParameter;
  // In bytes with the terminator: "a.exe" gives (5 + 1) * 2 = 12.
  const size_t size = (std::wcslen(path) + 1) * sizeof(wchar_t);
  FWP_BYTE_BLOB* blob = HandOut<FWP_BYTE_BLOB>(size);
  blob->size = static_cast<UINT32>(size);
  // The bytes follow the blob's header in the same block, so a single FreeMemory releases both.
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  std::memcpy(blob->data, path, size);
  *out = blob;
  return 0;
}

// Takes the address of the caller's pointer and nulls it, so a second call through the same
// variable does nothing.
void WINAPI FreeMemory(void** memory) {
  if (memory == nullptr || *memory == nullptr) return;
  Library& library = TheLibrary();
  {
    const std::scoped_lock lock(library.mutex);
    // Memory the engine did not hand out, or handed out and got back already, is a fault.
    CHECK(library.handed_out.erase(*memory) == 1);
  }
  // Freed only after the address has left the record. In the other order, another thread's HandOut
  // could get the same address in between, and the erase would strike out that new block.
  std::free(*memory);
  *memory = nullptr;
}

}  // namespace

WfpProcedures DecodingProcedures(FilterStore& store) {
  Library& library = TheLibrary();
  {
    const std::scoped_lock lock(library.mutex);
    // Sessions already open are tied to the first store, so the table cannot be moved to a second
    // one.
    CHECK(library.store == nullptr || library.store == &store);
    library.store = &store;
  }
  // Commit and abort have nothing to decode beyond the handle, so they are instances of Forward.
  return {
      .engine_open = EngineOpen,
      .engine_close = EngineClose,
      .transaction_begin = TransactionBegin,
      .transaction_commit = Forward<&StoreSession::Commit>,
      .transaction_abort = Forward<&StoreSession::Abort>,
      .provider_add = ProviderAdd,
      .provider_delete_by_key = ProviderDelete,
      .provider_get_by_key = ProviderGet,
      .sublayer_add = SublayerAdd,
      .sublayer_delete_by_key = SublayerDelete,
      .sublayer_get_by_key = SublayerGet,
      .filter_add = FilterAdd,
      .filter_delete_by_id = FilterDeleteById,
      .filter_delete_by_key = FilterDeleteByKey,
      .filter_get_by_key = FilterGetByKey,
      .filter_get_by_id = FilterGetById,
      .app_id_from_file_name = AppIdFromFileName,
      .free_memory = FreeMemory,
  };
}

// The record spans the process and closing a session does not clear it, so blocks left over from
// earlier use still count.
int UnfreedDecodedMemory() {
  Library& library = TheLibrary();
  const std::scoped_lock lock(library.mutex);
  return static_cast<int>(library.handed_out.size());
}

}  // namespace brindlex::os
