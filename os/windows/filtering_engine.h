#pragma once

#include <windows.h>

#include <fwpmu.h>

#include <functional>

#include "os/filtering/engine.h"

namespace brindlex::os {

// The condition keys that this compiler's headers lack, and the authentication service that lets
// the system choose.
inline constexpr GUID kConditionFlags{
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID kConditionLocalInterface{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr GUID kConditionProtocol{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr GUID kConditionRemotePort{
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr GUID kConditionLocalPort{
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID kConditionRemoteAddress{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID kConditionAppId{
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
inline constexpr ULONG kAuthnDefault = 0xFFFFFFFF;

// The eighteen procedures of the filtering platform that the engine calls, found by name.
struct WfpProcedures {
  decltype(&FwpmEngineOpen0) engine_open = nullptr;
  decltype(&FwpmEngineClose0) engine_close = nullptr;
  decltype(&FwpmTransactionBegin0) transaction_begin = nullptr;
  decltype(&FwpmTransactionCommit0) transaction_commit = nullptr;
  decltype(&FwpmTransactionAbort0) transaction_abort = nullptr;
  decltype(&FwpmProviderAdd0) provider_add = nullptr;
  decltype(&FwpmProviderDeleteByKey0) provider_delete_by_key = nullptr;
  decltype(&FwpmProviderGetByKey0) provider_get_by_key = nullptr;
  decltype(&FwpmSubLayerAdd0) sublayer_add = nullptr;
  decltype(&FwpmSubLayerDeleteByKey0) sublayer_delete_by_key = nullptr;
  decltype(&FwpmSubLayerGetByKey0) sublayer_get_by_key = nullptr;
  decltype(&FwpmFilterAdd0) filter_add = nullptr;
  decltype(&FwpmFilterDeleteById0) filter_delete_by_id = nullptr;
  decltype(&FwpmFilterDeleteByKey0) filter_delete_by_key = nullptr;
  decltype(&FwpmFilterGetByKey0) filter_get_by_key = nullptr;
  decltype(&FwpmFilterGetById0) filter_get_by_id = nullptr;
  decltype(&FwpmGetAppIdFromFileName0) app_id_from_file_name = nullptr;
  decltype(&FwpmFreeMemory0) free_memory = nullptr;
};

// The procedures of the system's filtering library, loaded from the system folder.
Result<WfpProcedures> LoadSystemProcedures();

// A FilterEngine over a table of the procedures, which `load` finds once, on first use. Tests
// give a table of their own, since Wine has no filtering platform.
std::unique_ptr<FilterEngine> NewWfpEngine(std::function<Result<WfpProcedures>()> load);

}  // namespace brindlex::os
