// The filtering platform's library for a Wine prefix, whose own cannot open an engine. Its exports
// are the decoding procedures of the filtering tests, over a store of the engine's objects with the
// platform's rules; it judges no packet.
//
// What outlives a session, whatever process made it, is the prefix's: it is kept in
// C:\ProgramData\Lab Filtering Engine\objects.json, which every process of the prefix reads before
// it works outside a transaction and writes after each change. What is then in force, as the
// process that changed it last saw it, is written to in-force.json beside it, for a test to read.

#include <windows.h>

#include <fwpmu.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/codec.h"
#include "os/filtering/store.h"
#include "os/filtering/testing/decoding_procedures.h"
#include "os/windows/filtering_engine.h"
#include "os/windows/win32.h"

namespace brindlex::os {
namespace {

using nlohmann::json;

constexpr std::wstring_view kFolder = L"C:\\ProgramData\\Lab Filtering Engine";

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

// The store of this process, which keeps what outlives a session in the prefix.
struct Persistence {
  // What this process last read or wrote of the shared objects; guarded by the store's lock.
  std::string shared;
  FilterStore store{[this](const FilterObjects& objects) { return Committed(objects); },
                    [this](FilterObjects& objects) { return Refresh(objects); }};

  // Called under the store's lock.
  Result<> Committed(const FilterObjects& objects) {
    shared = ObjectsJson(objects, false).dump(1);
    RETURN_IF_ERROR(WriteText(PathOf(L"objects.json"), shared));
    return WriteText(PathOf(L"in-force.json"), ObjectsJson(objects, true).dump(1));
  }

  // Called under the store's lock.
  bool Refresh(FilterObjects& objects) {
    const std::string text = ReadText(PathOf(L"objects.json"));
    if (text.empty() || text == shared) return false;
    shared = text;
    TakeShared(objects, json::parse(text));
    return true;
  }
};

const WfpProcedures& Procedures() {
  static Persistence persistence;
  static const WfpProcedures procedures = DecodingProcedures(persistence.store);
  return procedures;
}

}  // namespace
}  // namespace brindlex::os

// The exports, under the names that fwpuclnt.def gives them.
using namespace brindlex::os;  // NOLINT(google-build-using-namespace)

extern "C" {

DWORD WINAPI LabEngineOpen(const wchar_t* server, UINT32 authn, SEC_WINNT_AUTH_IDENTITY_W* identity,
                           const FWPM_SESSION0* session, HANDLE* handle) {
  return Procedures().engine_open(server, authn, identity, session, handle);
}

DWORD WINAPI LabEngineClose(HANDLE handle) { return Procedures().engine_close(handle); }

DWORD WINAPI LabTransactionBegin(HANDLE handle, UINT32 flags) {
  return Procedures().transaction_begin(handle, flags);
}

DWORD WINAPI LabTransactionCommit(HANDLE handle) { return Procedures().transaction_commit(handle); }

DWORD WINAPI LabTransactionAbort(HANDLE handle) { return Procedures().transaction_abort(handle); }

DWORD WINAPI LabProviderAdd(HANDLE handle, const FWPM_PROVIDER0* provider,
                            PSECURITY_DESCRIPTOR sd) {
  return Procedures().provider_add(handle, provider, sd);
}

DWORD WINAPI LabProviderDeleteByKey(HANDLE handle, const GUID* key) {
  return Procedures().provider_delete_by_key(handle, key);
}

DWORD WINAPI LabProviderGetByKey(HANDLE handle, const GUID* key, FWPM_PROVIDER0** out) {
  return Procedures().provider_get_by_key(handle, key, out);
}

DWORD WINAPI LabSubLayerAdd(HANDLE handle, const FWPM_SUBLAYER0* sublayer,
                            PSECURITY_DESCRIPTOR sd) {
  return Procedures().sublayer_add(handle, sublayer, sd);
}

DWORD WINAPI LabSubLayerDeleteByKey(HANDLE handle, const GUID* key) {
  return Procedures().sublayer_delete_by_key(handle, key);
}

DWORD WINAPI LabSubLayerGetByKey(HANDLE handle, const GUID* key, FWPM_SUBLAYER0** out) {
  return Procedures().sublayer_get_by_key(handle, key, out);
}

DWORD WINAPI LabFilterAdd(HANDLE handle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                          UINT64* id) {
  return Procedures().filter_add(handle, filter, sd, id);
}

DWORD WINAPI LabFilterDeleteById(HANDLE handle, UINT64 id) {
  return Procedures().filter_delete_by_id(handle, id);
}

DWORD WINAPI LabFilterDeleteByKey(HANDLE handle, const GUID* key) {
  return Procedures().filter_delete_by_key(handle, key);
}

DWORD WINAPI LabFilterGetByKey(HANDLE handle, const GUID* key, FWPM_FILTER0** out) {
  return Procedures().filter_get_by_key(handle, key, out);
}

DWORD WINAPI LabFilterGetById(HANDLE handle, UINT64 id, FWPM_FILTER0** out) {
  return Procedures().filter_get_by_id(handle, id, out);
}

DWORD WINAPI LabGetAppIdFromFileName(const wchar_t* path, FWP_BYTE_BLOB** out) {
  return Procedures().app_id_from_file_name(path, out);
}

void WINAPI LabFreeMemory(void** memory) { Procedures().free_memory(memory); }

}  // extern "C"
