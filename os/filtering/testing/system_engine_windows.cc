#include "os/filtering/testing/system_engine.h"

namespace brindlex::os {

Result<FilterEngine*> EnterOwnNetwork() {
  return Error("Wine has no filtering platform, and no test library stands in for it yet");
}

LoopbackFlow::LoopbackFlow() = default;
LoopbackFlow::~LoopbackFlow() = default;
Result<> LoopbackFlow::Send() { return Error("no loopback flow on this system"); }

}  // namespace brindlex::os
