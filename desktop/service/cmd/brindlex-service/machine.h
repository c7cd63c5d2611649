#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/service/internal/config/config.h"
#include "desktop/service/internal/platform/filters/firewall_state.h"
#include "desktop/service/internal/platform/platform.h"
#include "desktop/service/internal/service/service.h"
#include "os/crash_report.h"
#include "os/files.h"
#include "os/processes.h"
#include "os/protector.h"
#include "os/registry.h"
#include "os/service_manager.h"

namespace brindlex::cmd {

using OpenCrashReport =
    std::function<Result<std::unique_ptr<os::CrashReport>>(const std::string& path, bool truncate)>;

// The service's name, which also names its data folder, its pipe and its event-log source.
inline constexpr std::string_view kServiceName = "Brindlex";

// What the program's commands use of the machine; the program fills it with the system's own,
// and tests with fakes. What is pointed to must outlive its use.
struct Machine {
  std::function<Result<std::unique_ptr<os::ServiceManager>>()> connect;
  os::Registry* registry = nullptr;
  std::function<Result<std::unique_ptr<os::Process>>(uint32_t id)> open_process;
  std::function<Result<std::vector<os::ProcessEntry>>()> processes;
  std::function<Result<std::string>()> executable;
  std::function<uint32_t()> process_id;
  std::function<Result<>(const std::string& message)> complain;
  OpenCrashReport open_crash_report;

  // The kill switch's persistent state, and its removal.
  std::function<Result<>(platform::FirewallState& state)> read_firewall;
  std::function<Result<>()> reset_firewall;
  std::function<Result<std::unique_ptr<platform::Platform>>(const Logger& log)> make_platform;
  std::function<std::shared_ptr<http::Transport>(platform::Platform& platform)> http_client;

  // Opens a TCP connection and closes it again.
  std::function<Result<>(const Context& ctx, const std::string& address)> reach;

  // The service's controller; the real one when unset.
  service::MakeController make_controller;

  // Whether the configuration may come from the environment and every key of its file.
  config::Build build = config::ThisBuild();
  std::function<std::string(const std::string& name)> environment;
  os::Files* files = nullptr;
  os::Protector* protector = nullptr;  // the system's when null
  Clock* clock = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;

  // Where the service keeps its data; the machine's program-data folder's by default.
  std::string data_dir;
};

}  // namespace brindlex::cmd
