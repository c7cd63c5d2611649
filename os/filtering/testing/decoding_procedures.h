#pragma once

#include "os/filtering/store.h"

namespace brindlex::os {

struct WfpProcedures;

// Windows only: the filtering platform's procedures over `store`. Each decodes the structures it
// is handed, refuses what the platform would refuse, and keeps the objects in `store`; none judges
// a packet. What they hand out is counted until their free_memory gives it back.
//
// The procedures are plain functions, so there is one store per process: the first call chooses
// it, a later call must name the same one, and it must outlive every use of the table.
WfpProcedures DecodingProcedures(FilterStore& store);

// Blocks that the procedures handed out and nobody has freed yet.
int UnfreedDecodedMemory();

}  // namespace brindlex::os
