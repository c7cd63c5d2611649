#pragma once

#include <windows.h>

#include <fwpmu.h>

#include <functional>

#include "os/filtering/engine.h"

namespace brindlex::os {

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
