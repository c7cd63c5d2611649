#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/service/cmd/brindlex-service/machine.h"

namespace brindlex::cmd {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

extern const std::string_view kUsage;

// The console commands: `args` are the words after the program's name. Returns the exit code.
int Main(const std::vector<std::string>& args, const Machine& machine);

// Where `reach` connects: port 443 of the address, which is bracketed when it holds a colon.
std::string ReachTarget(std::string_view address);

}  // namespace brindlex::cmd
