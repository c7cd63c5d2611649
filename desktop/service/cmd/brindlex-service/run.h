#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/service/cmd/brindlex-service/machine.h"
#include "os/crash_report.h"

namespace brindlex::cmd {

inline constexpr uint64_t kLogCap = 4 * 1024 * 1024;
inline constexpr uint64_t kCrashFileCap = 1024 * 1024;

// Builds every part of the service in a fixed order, runs it until `ctx` ends, and releases it all
// in the reverse order. In the foreground the log also goes to standard error.
Result<> Run(const Context& ctx, const Machine& machine, const std::string& config_path,
             bool foreground, Channel<std::monostate>* wake);

// Makes `path` receive the report of a fault that ends the process, with `open`. A file past its
// cap is emptied first.
Result<std::unique_ptr<os::CrashReport>> CrashFile(
    os::Files& files, const std::string& path, const OpenCrashReport& open = os::CrashReport::Open);

}  // namespace brindlex::cmd
