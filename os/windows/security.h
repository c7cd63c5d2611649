#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "os/windows/win32.h"

namespace brindlex::os {

// A security descriptor from its text in the descriptor language.
Result<LocalMemory> ParseDescriptor(std::string_view text);

// "S-1-5-18".
Result<std::string> SidText(PSID sid);

// The security identifier of the account that runs `process`, as text.
Result<std::string> ProcessUser(HANDLE process);

}  // namespace brindlex::os
