/*
 * Fills a Machine with the real operating system, firewall, network and environment. Functions
 * that already fit are bound as they are, and small lambdas adapt the others. The pointers lead to
 * objects that the Machine does not own, the standard streams among them. The bound calls run when
 * a command makes them; the data directory is worked out at once.
 */
#include "desktop/service/cmd/brindlex-service/system_machine.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "base/http/dialer.h"
#include "desktop/service/internal/config/config.h"
#include "desktop/service/internal/platform/filters/firewall_state.h"
#include "desktop/service/internal/vless/engine/engine.h"
#include "os/event_log.h"
#include "os/network/ip_helper.h"

namespace brindlex::cmd {

Machine SystemMachine() {
  return {
      .connect = os::ServiceManager::Connect,
      .registry = &os::Registry::System(),
      .open_process = os::OpenProcess,
      .processes = os::ListProcesses,
      .executable = os::ExecutablePath,
      .process_id = os::CurrentProcessId,
      .complain =
          [](const std::string& message) {
            return os::ReportErrorEvent(std::string(kServiceName), 1, message);
          },
      .open_crash_report = os::CrashReport::Open,
      .read_firewall = [](platform::FirewallState& state) { return platform::ReadFirewall(state); },
      .reset_firewall =
          [] {
            // The tunnel adapter of a service that ended abruptly goes, and its name servers
            // with it, wherever the system does not see to that itself.
            std::vector<Error> errors;
            // A failure here does not stop the next step, so name servers are still cleared when
            // the firewall reset fails, and both errors are reported together.
            if (Result<> reset = platform::ResetFirewall(); !reset) errors.push_back(reset.error());
            if (Result<> forgotten = os::IpHelper::System().ForgetRemovedInterfaces(); !forgotten) {
              errors.push_back(forgotten.error().Wrap("name servers"));
            }
            return JoinErrors(std::move(errors));
          },
      .make_platform = platform::New,
      .http_client = [](platform::Platform& platform) -> std::shared_ptr<http::Transport> {
        return platform::HTTPClient(platform);
      },
      .reach = [](const Context& ctx, const std::string& address) -> Result<> {
        // Only the outcome of the dial counts. The socket is a local that goes out of scope on
        // return, without anything being sent on it.
        ASSIGN_OR_RETURN(const http::Socket connection, http::Dialer{}(ctx, "tcp", address));
        return {};
      },
      .make_controller =
          [](tunnel::Options options) {
            // Replaces whatever start_vless the caller had set.
            options.start_vless = vless::StartVLESS();
            return service::NewTunnelController(std::move(options));
          },
      .environment =
          [](const std::string& name) {
            // getenv returns null for an unset name, which std::string must not be built from, so
            // an unset variable reads as an empty one.
            const char* value = std::getenv(name.c_str());
            return std::string(value ? value : "");
          },
      .files = &os::Files::System(),
      .clock = &Clock::System(),
      .out = &std::cout,
      .err = &std::cerr,
      .data_dir = config::DefaultDataDir(),
  };
}

}  // namespace brindlex::cmd
