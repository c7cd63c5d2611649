// Wine has no filtering platform, so the binding runs over the decoding procedures, which keep the
// objects in a store of this process.

#include "os/filtering/store.h"
#include "os/filtering/testing/decoding_procedures.h"
#include "os/filtering/testing/system_engine.h"
#include "os/windows/filtering_engine.h"

namespace brindlex::os {
namespace {

FilterStore& TheStore() {
  static FilterStore store;
  return store;
}

}  // namespace

Result<SystemEngine> EnterOwnNetwork() {
  static const std::unique_ptr<FilterEngine> engine =
      NewWfpEngine([]() -> Result<WfpProcedures> { return DecodingProcedures(TheStore()); });
  return SystemEngine{.engine = engine.get(), .judges_packets = false};
}

std::optional<FilterObjects> SystemEngineObjects() { return TheStore().Snapshot(); }

int UnfreedEngineMemory() { return UnfreedDecodedMemory(); }

LoopbackFlow::LoopbackFlow() = default;
LoopbackFlow::~LoopbackFlow() = default;
Result<> LoopbackFlow::Send() { return Error("no loopback flow on this system"); }

}  // namespace brindlex::os
