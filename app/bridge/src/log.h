#pragma once

#include <functional>
#include <string_view>

#include "base/log.h"

namespace brindlex::bridge {

// Where the program's modules write their records: a level, the module's target (such as
// "bridge::client") and the message. The journal keeps some targets and drops the rest. Called on
// any thread.
using LogSink = std::function<void(Level level, std::string_view target, std::string_view message)>;

}  // namespace brindlex::bridge
