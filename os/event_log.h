#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace brindlex::os {

// Writes one error entry to the system's event log, under `source`: the Windows event log, and
// the system log on Linux.
Result<> ReportErrorEvent(const std::string& source, uint32_t event_id, const std::string& text);

}  // namespace brindlex::os
