// The filtering platform's library for a Wine prefix, whose own cannot open an engine. It decodes
// the structures it is handed, refuses what the platform would refuse, and keeps the engine's
// objects with the platform's rules; it judges no packet.
//
// What outlives a session, whatever process made it, is the prefix's: it is kept in
// C:\ProgramData\Lab Filtering Engine\objects.json, which every process of the prefix reads before
// it works outside a transaction and writes after each change. What is then in force, as the
// process that changed it last saw it, is written to in-force.json beside it, for a test to read.

#include <windows.h>

#include <fwpmu.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/codec.h"
#include "os/filtering/store.h"
#include "os/windows/filtering_engine.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

using nlohmann::json;

constexpr DWORD kInvalidParameter = static_cast<DWORD>(FilterCode::kInvalidParameter);
constexpr UINT32 kSessionDynamic = 0x1;
constexpr std::wstring_view kFolder = L"C:\\ProgramData\\Lab Filtering Engine";

FilterKey Key(const GUID& guid) {
  FilterKey key{guid.Data1, guid.Data2, guid.Data3, {}};
  std::memcpy(key.data4.data(), guid.Data4, 8);
  return key;
}

GUID Guid(const FilterKey& key) {
  GUID guid{key.data1, key.data2, key.data3, {}};
  std::memcpy(guid.Data4, key.data4.data(), 8);
  return guid;
}

std::string Text(const wchar_t* text) { return text == nullptr ? "" : Narrow(text); }

// Keys are written as FilterKey::String gives them.
FilterKey ParseKey(const std::string& text) {
  FilterKey key;
  unsigned parts[11] = {};
  CHECK(std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &parts[0], &parts[1],
                    &parts[2], &parts[3], &parts[4], &parts[5], &parts[6], &parts[7], &parts[8],
                    &parts[9], &parts[10]) == 11);
  key.data1 = parts[0];
  key.data2 = static_cast<uint16_t>(parts[1]);
  key.data3 = static_cast<uint16_t>(parts[2]);
  for (int i = 0; i < 8; ++i) key.data4[i] = static_cast<uint8_t>(parts[3 + i]);
  return key;
}

json ConditionJson(const FilterCondition& condition) {
  return std::visit(
      [](const auto& test) -> json {
        using T = std::decay_t<decltype(test)>;
        if constexpr (std::is_same_v<T, match::Loopback>) {
          return {{"loopback", true}};
        } else if constexpr (std::is_same_v<T, match::LocalInterface>) {
          return {{"interface", test.luid}};
        } else if constexpr (std::is_same_v<T, match::Protocol>) {
          return {{"protocol", test.number}};
        } else if constexpr (std::is_same_v<T, match::RemotePort>) {
          return {{"remotePort", test.port}};
        } else if constexpr (std::is_same_v<T, match::LocalPort>) {
          return {{"localPort", test.port}};
        } else if constexpr (std::is_same_v<T, match::RemoteAddress>) {
          return {{"remoteAddress", test.prefix.String()}};
        } else {
          return {{"application", HexEncode(test.id)}};
        }
      },
      condition);
}

FilterCondition ConditionFrom(const json& in) {
  if (in.contains("loopback")) return match::Loopback{};
  if (in.contains("interface")) return match::LocalInterface{in["interface"].get<uint64_t>()};
  if (in.contains("protocol")) return match::Protocol{in["protocol"].get<uint8_t>()};
  if (in.contains("remotePort")) return match::RemotePort{in["remotePort"].get<uint16_t>()};
  if (in.contains("localPort")) return match::LocalPort{in["localPort"].get<uint16_t>()};
  if (in.contains("remoteAddress")) {
    return match::RemoteAddress{Prefix::MustParse(in["remoteAddress"].get<std::string>())};
  }
  const auto id = HexDecode(in["application"].get<std::string>());
  CHECK(id.has_value());
  return match::Application{*id};
}

// The objects of no dynamic session, or with `everyone` all of them.
json ObjectsJson(const FilterObjects& objects, bool everyone) {
  json out = {{"nextId", objects.next_id},
              {"providers", json::array()},
              {"sublayers", json::array()},
              {"filters", json::array()}};
  for (const auto& [key, entry] : objects.providers) {
    const auto& [provider, owner] = entry;
    if (owner != 0 && !everyone) continue;
    out["providers"].push_back({{"key", key.String()},
                                {"name", provider.name},
                                {"description", provider.description},
                                {"flags", provider.flags},
                                {"service", provider.service_name},
                                {"dynamic", owner != 0}});
  }
  for (const auto& [key, entry] : objects.sublayers) {
    const auto& [sublayer, owner] = entry;
    if (owner != 0 && !everyone) continue;
    out["sublayers"].push_back({{"key", key.String()},
                                {"name", sublayer.name},
                                {"description", sublayer.description},
                                {"flags", sublayer.flags},
                                {"provider", sublayer.provider.String()},
                                {"weight", sublayer.weight},
                                {"dynamic", owner != 0}});
  }
  for (const auto& [id, stored] : objects.filters) {
    if (stored.owner != 0 && !everyone) continue;
    const Filter& filter = stored.filter;
    json conditions = json::array();
    for (const FilterCondition& condition : filter.conditions) {
      conditions.push_back(ConditionJson(condition));
    }
    out["filters"].push_back({{"id", id},
                              {"key", filter.key.String()},
                              {"name", filter.name},
                              {"flags", filter.flags},
                              {"provider", filter.provider.String()},
                              {"layer", filter.layer.String()},
                              {"sublayer", filter.sublayer.String()},
                              {"weight", filter.weight},
                              {"action", filter.action == kActionBlock ? "block" : "permit"},
                              {"conditions", conditions},
                              {"dynamic", stored.owner != 0}});
  }
  return out;
}

// Puts the objects of no dynamic session that `in` holds in place of those that `objects` has.
void TakeShared(FilterObjects& objects, const json& in) {
  std::erase_if(objects.providers, [](const auto& entry) { return entry.second.second == 0; });
  std::erase_if(objects.sublayers, [](const auto& entry) { return entry.second.second == 0; });
  std::erase_if(objects.filters, [&](const auto& entry) {
    if (entry.second.owner != 0) return false;
    objects.keys.erase(entry.second.filter.key);
    return true;
  });
  objects.next_id = std::max(objects.next_id, in["nextId"].get<uint64_t>());
  for (const json& p : in["providers"]) {
    const FilterKey key = ParseKey(p["key"]);
    objects.providers[key] = {{.key = key,
                               .name = p["name"],
                               .description = p["description"],
                               .flags = p["flags"],
                               .service_name = p["service"]},
                              0};
  }
  for (const json& s : in["sublayers"]) {
    const FilterKey key = ParseKey(s["key"]);
    objects.sublayers[key] = {{.key = key,
                               .name = s["name"],
                               .description = s["description"],
                               .flags = s["flags"],
                               .provider = ParseKey(s["provider"]),
                               .weight = s["weight"]},
                              0};
  }
  for (const json& f : in["filters"]) {
    Filter filter{.key = ParseKey(f["key"]),
                  .name = f["name"],
                  .flags = f["flags"],
                  .provider = ParseKey(f["provider"]),
                  .layer = ParseKey(f["layer"]),
                  .sublayer = ParseKey(f["sublayer"]),
                  .weight = f["weight"],
                  .action = f["action"] == "block" ? kActionBlock : kActionPermit};
    for (const json& condition : f["conditions"]) {
      filter.conditions.push_back(ConditionFrom(condition));
    }
    const uint64_t id = f["id"];
    objects.keys[filter.key] = id;
    objects.filters[id] = {.id = id, .filter = std::move(filter), .owner = 0};
  }
}

std::wstring PathOf(std::wstring_view name) { return std::wstring(kFolder) + L"\\" + name.data(); }

std::string ReadText(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces the file in one step, so that another process never reads half of it.
Result<> WriteText(const std::wstring& path, const std::string& text) {
  CreateDirectoryW(std::wstring(kFolder).c_str(), nullptr);
  const std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId());
  {
    std::ofstream file(temporary.c_str(), std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) return Error("cannot write the engine's objects");
  }
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Error("cannot replace the engine's objects");
  }
  return {};
}

// The engine behind the procedures: one store, its sessions by handle, and the memory handed out.
struct Library {
  std::mutex mutex;
  // What this process last read or wrote of the shared objects.
  std::string shared;
  FilterStore store{[this](const FilterObjects& objects) { return Committed(objects); },
                    [this](FilterObjects& objects) { return Refresh(objects); }};
  std::map<HANDLE, std::unique_ptr<StoreSession>> sessions;
  uintptr_t next_handle = 1;
  std::set<void*> handed_out;

  // Called under the store's lock.
  Result<> Committed(const FilterObjects& objects) {
    shared = ObjectsJson(objects, false).dump(1);
    RETURN_IF_ERROR(WriteText(PathOf(L"objects.json"), shared));
    return WriteText(PathOf(L"in-force.json"), ObjectsJson(objects, true).dump(1));
  }

  bool Refresh(FilterObjects& objects) {
    const std::string text = ReadText(PathOf(L"objects.json"));
    if (text.empty() || text == shared) return false;
    shared = text;
    TakeShared(objects, json::parse(text));
    return true;
  }
};

Library& TheLibrary() {
  static Library library;
  return library;
}

DWORD CodeOf(const Result<>& result) {
  if (result) return 0;
  return result.error().code().value_or(kInvalidParameter);
}

StoreSession* SessionOf(HANDLE handle) {
  Library& library = TheLibrary();
  const std::scoped_lock lock(library.mutex);
  const auto found = library.sessions.find(handle);
  return found == library.sessions.end() ? nullptr : found->second.get();
}

// Memory as the engine gives it: one block, which FreeMemory must give back.
template <typename T>
T* HandOut(size_t extra = 0) {
  void* block = std::calloc(1, sizeof(T) + extra);
  Library& library = TheLibrary();
  const std::scoped_lock lock(library.mutex);
  library.handed_out.insert(block);
  return static_cast<T*>(block);
}

// A wide copy of `text` at `place`, and the place after it.
wchar_t* Place(wchar_t*& place, const std::string& text) {
  const std::wstring wide = Wide(text);
  wchar_t* start = place;
  std::memcpy(start, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  place += wide.size() + 1;
  return start;
}

size_t WideRoom(const std::string& text) { return (Wide(text).size() + 1) * sizeof(wchar_t); }

Result<FilterCondition> Decode(const FWPM_FILTER_CONDITION0& c) {
  const FWP_CONDITION_VALUE0& value = c.conditionValue;
  const bool equal = c.matchType == FWP_MATCH_EQUAL;
  if (IsEqualGUID(c.fieldKey, kConditionFlags) && c.matchType == FWP_MATCH_FLAGS_ALL_SET &&
      value.type == FWP_UINT32 && value.uint32 == 1) {
    return match::Loopback{};
  }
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
    const int bits = std::popcount(mask);
    if (bits != 32 && (mask << bits) != 0) return Error("a mask that is no prefix");
    if ((addr & ~mask) != 0) return Error("host bits beside the mask");
    return match::RemoteAddress{Prefix(IpAddr::V4(addr >> 24, addr >> 16, addr >> 8, addr), bits)};
  }
  if (IsEqualGUID(c.fieldKey, kConditionRemoteAddress) && equal && value.type == FWP_V6_ADDR_MASK &&
      value.v6AddrMask != nullptr && value.v6AddrMask->prefixLength <= 128) {
    return match::RemoteAddress{
        Prefix(IpAddr::FromBytes(value.v6AddrMask->addr), value.v6AddrMask->prefixLength)};
  }
  if (IsEqualGUID(c.fieldKey, kConditionAppId) && equal && value.type == FWP_BYTE_BLOB_TYPE &&
      value.byteBlob != nullptr && value.byteBlob->data != nullptr) {
    return match::Application{
        ByteVector(value.byteBlob->data, value.byteBlob->data + value.byteBlob->size)};
  }
  return Error("a condition that the layers do not take");
}

}  // namespace
}  // namespace brindlex::os

// The exports, under the names that fwpuclnt.def gives them.
using namespace brindlex::os;  // NOLINT(google-build-using-namespace)

extern "C" {

DWORD WINAPI LabEngineOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                           const FWPM_SESSION0* session, HANDLE* handle) {
  if (server != nullptr || authn != kAuthnDefault || identity != nullptr || session == nullptr ||
      handle == nullptr || (session->flags & ~kSessionDynamic) != 0) {
    return kInvalidParameter;
  }
  auto opened = std::make_unique<StoreSession>(
      TheLibrary().store, FilterSessionOptions{.name = Text(session->displayData.name),
                                               .dynamic = (session->flags & kSessionDynamic) != 0,
                                               .transaction_wait = std::chrono::milliseconds(
                                                   session->txnWaitTimeoutInMSec)});
  Library& library = TheLibrary();
  const std::scoped_lock lock(library.mutex);
  *handle = std::bit_cast<HANDLE>(library.next_handle++);
  library.sessions[*handle] = std::move(opened);
  return 0;
}

DWORD WINAPI LabEngineClose(HANDLE handle) {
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

DWORD WINAPI LabTransactionBegin(HANDLE handle, UINT32 flags) {
  if (flags != 0) return kInvalidParameter;
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->Begin());
}

DWORD WINAPI LabTransactionCommit(HANDLE handle) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->Commit());
}

DWORD WINAPI LabTransactionAbort(HANDLE handle) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->Abort());
}

DWORD WINAPI LabProviderAdd(HANDLE handle, const FWPM_PROVIDER0* provider,
                            PSECURITY_DESCRIPTOR sd) {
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

DWORD WINAPI LabProviderDeleteByKey(HANDLE handle, const GUID* key) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->DeleteProvider(Key(*key)));
}

DWORD WINAPI LabProviderGetByKey(HANDLE handle, const GUID* key, FWPM_PROVIDER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  const brindlex::Result<FilterProvider> got = session->GetProvider(Key(*key));
  if (!got) return CodeOf(brindlex::Result<>(got.error()));
  FWPM_PROVIDER0* provider = HandOut<FWPM_PROVIDER0>(
      WideRoom(got->name) + WideRoom(got->description) + WideRoom(got->service_name));
  auto* cursor = reinterpret_cast<wchar_t*>(provider + 1);
  provider->providerKey = Guid(got->key);
  provider->flags = got->flags;
  provider->displayData.name = Place(cursor, got->name);
  provider->displayData.description = Place(cursor, got->description);
  provider->serviceName = got->service_name.empty() ? nullptr : Place(cursor, got->service_name);
  *out = provider;
  return 0;
}

DWORD WINAPI LabSubLayerAdd(HANDLE handle, const FWPM_SUBLAYER0* sublayer,
                            PSECURITY_DESCRIPTOR sd) {
  if (sublayer == nullptr || sd != nullptr || sublayer->providerData.size != 0) {
    return kInvalidParameter;
  }
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->AddSublayer(
      {.key = Key(sublayer->subLayerKey),
       .name = Text(sublayer->displayData.name),
       .description = Text(sublayer->displayData.description),
       .flags = sublayer->flags,
       .provider = sublayer->providerKey ? Key(*sublayer->providerKey) : FilterKey{},
       .weight = sublayer->weight}));
}

DWORD WINAPI LabSubLayerDeleteByKey(HANDLE handle, const GUID* key) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->DeleteSublayer(Key(*key)));
}

DWORD WINAPI LabSubLayerGetByKey(HANDLE handle, const GUID* key, FWPM_SUBLAYER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  const brindlex::Result<FilterSublayer> got = session->GetSublayer(Key(*key));
  if (!got) return CodeOf(brindlex::Result<>(got.error()));
  FWPM_SUBLAYER0* sublayer =
      HandOut<FWPM_SUBLAYER0>(sizeof(GUID) + WideRoom(got->name) + WideRoom(got->description));
  sublayer->subLayerKey = Guid(got->key);
  sublayer->flags = static_cast<UINT16>(got->flags);
  sublayer->weight = got->weight;
  auto* provider = reinterpret_cast<GUID*>(sublayer + 1);
  *provider = Guid(got->provider);
  sublayer->providerKey = got->provider == FilterKey{} ? nullptr : provider;
  auto* cursor = reinterpret_cast<wchar_t*>(provider + 1);
  sublayer->displayData.name = Place(cursor, got->name);
  sublayer->displayData.description = Place(cursor, got->description);
  *out = sublayer;
  return 0;
}

DWORD WINAPI LabFilterAdd(HANDLE handle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                          UINT64* id) {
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
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    const brindlex::Result<FilterCondition> condition = Decode(filter->filterCondition[i]);
    if (!condition) return kInvalidParameter;
    decoded.conditions.push_back(*condition);
  }
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  const brindlex::Result<uint64_t> added = session->AddFilter(decoded);
  if (!added) return CodeOf(brindlex::Result<>(added.error()));
  if (id != nullptr) *id = *added;
  return 0;
}

DWORD WINAPI LabFilterDeleteById(HANDLE handle, UINT64 id) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->DeleteFilterById(id));
}

DWORD WINAPI LabFilterDeleteByKey(HANDLE handle, const GUID* key) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr) return ERROR_INVALID_HANDLE;
  return CodeOf(session->DeleteFilterByKey(Key(*key)));
}

static DWORD HandFilter(const brindlex::Result<FilterSummary>& got, FWPM_FILTER0** out) {
  if (!got) return CodeOf(brindlex::Result<>(got.error()));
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

DWORD WINAPI LabFilterGetByKey(HANDLE handle, const GUID* key, FWPM_FILTER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || key == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  return HandFilter(session->GetFilterByKey(Key(*key)), out);
}

DWORD WINAPI LabFilterGetById(HANDLE handle, UINT64 id, FWPM_FILTER0** out) {
  StoreSession* session = SessionOf(handle);
  if (session == nullptr || out == nullptr) return ERROR_INVALID_HANDLE;
  return HandFilter(session->GetFilterById(id), out);
}

// The platform's id of a program is its path in the kernel's form, in UTF-16 with its null; the
// path's own form is close enough for matching within this engine.
DWORD WINAPI LabGetAppIdFromFileName(const wchar_t* path, FWP_BYTE_BLOB** out) {
  if (path == nullptr || out == nullptr) return kInvalidParameter;
  const size_t size = (std::wcslen(path) + 1) * sizeof(wchar_t);
  FWP_BYTE_BLOB* blob = HandOut<FWP_BYTE_BLOB>(size);
  blob->size = static_cast<UINT32>(size);
  blob->data = reinterpret_cast<UINT8*>(blob + 1);
  std::memcpy(blob->data, path, size);
  *out = blob;
  return 0;
}

void WINAPI LabFreeMemory(void** memory) {
  if (memory == nullptr || *memory == nullptr) return;
  Library& library = TheLibrary();
  {
    const std::scoped_lock lock(library.mutex);
    // Memory the engine did not hand out, or handed out and got back already, is a fault.
    CHECK(library.handed_out.erase(*memory) == 1);
  }
  std::free(*memory);
  *memory = nullptr;
}

}  // extern "C"
