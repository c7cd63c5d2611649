#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/service/internal/engine/engine.h"
#include "desktop/service/internal/session/params.h"

namespace brindlex::engine {

// The data plane's configuration text for a tunnel to one node: the device's keys and shaping,
// then the node as its only peer. It holds the private and preshared keys, so it is never logged.
Result<std::string> UAPI(const session::TunnelParams& params);

// A Base64 key of 32 bytes as 64 lower-case hex digits.
Result<std::string> HexKey(std::string_view base64);

// The figures of the device's dump, which describes one peer. What does not parse counts as 0.
Stats ParseStats(std::string_view dump);

}  // namespace brindlex::engine
