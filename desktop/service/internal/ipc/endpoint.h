#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "os/pipe.h"

namespace brindlex::ipc {

// Network and anonymous logons are denied. The system and administrators may do anything;
// interactive users may read and write, but not create an instance and so pose as the service.
inline constexpr std::string_view kPipeSecurity =
    "D:P(D;;GA;;;NU)(D;;GA;;;AN)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12008b;;;IU)";

// The name under which clients look for the service.
inline std::string PipeName() { return os::ProtectedPipeName("Brindlex"); }

// Creates the service's pipe.
Result<std::unique_ptr<os::Listener>> Listen(const std::string& name,
                                             std::string_view security = kPipeSecurity);

}  // namespace brindlex::ipc
