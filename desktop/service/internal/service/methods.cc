/*
 * Answers the clients' requests by name. Call looks the name up in one table and runs the handler
 * found there, which decodes its params where it takes any, passes the work to the controller, the
 * store or the account API, and encodes the result as JSON. Failures go back as errors that carry
 * a code and a message for the client. Hello stands outside the table and gathers the first
 * picture that a client gets.
 */
#include "desktop/service/internal/diagnostics/export.h"
#include "desktop/service/internal/service/params.h"
#include "desktop/service/internal/service/service.h"
#include "desktop/service/internal/store/folder.h"

namespace brindlex::service {

const std::map<std::string, Service::Method>& Service::Table() {
  // Built on the first call and never changed afterwards, so threads can share it without a lock.
  // A method becomes callable by its entry here, and Methods reports the same names.
  static const std::map<std::string, Method> table{
      {"state.get", &Service::GetState},
      {"connection.connect", &Service::Connect},
      {"connection.disconnect", &Service::Disconnect},
      {"servers.list", &Service::ListServers},
      {"settings.get", &Service::GetSettings},
      {"settings.set", &Service::SetSettings},
      {"account.get", &Service::GetAccount},
      {"account.register", &Service::Register},
      {"account.login", &Service::Login},
      {"account.linkDevice", &Service::LinkDevice},
      {"account.logout", &Service::Logout},
      {"account.changePassword", &Service::ChangePassword},
      {"account.verifyEmail", &Service::VerifyEmail},
      {"account.delete", &Service::DeleteAccount},
      {"account.forgotPassword", &Service::ForgotPassword},
      {"account.resetPassword", &Service::ResetPassword},
      {"account.removeDevice", &Service::RemoveDevice},
      {"billing.plans", &Service::Plans},
      {"billing.checkout", &Service::Checkout},
      {"billing.portal", &Service::Portal},
      {"diagnostics.export", &Service::ExportDiagnostics},
  };
  return table;
}

std::set<std::string> Service::Methods() {
  std::set<std::string> names;
  for (const auto& [name, method] : Table()) names.insert(name);
  return names;
}

Result<json::Value> Service::Call(const Context& ctx, const std::string& method,
                                  const json::Value& params) {
  const auto found = Table().find(method);
  // An unknown name is a mistake of the caller and stops the program, so names from outside have
  // to be checked against Methods before they get here.
  CHECK(found != Table().end());
  return (this->*found->second)(ctx, params);
}

Result<proto::HelloResult> Service::Hello(const Context& ctx,
                                          const proto::HelloParams& /*params*/) {
  auto [account, known] = CachedAccount();
  // Only a stored session whose account has not been read yet is worth a wait. The read gets 3 s,
  // so that a slow account API does not keep a new client from its first state.
  if (!known && backend_->SignedIn()) {
    const CancelContext limited = WithTimeout(ctx, clock_, 3s);
    account = ReadAccount(limited, false).account;
  }
  return proto::HelloResult{.tunnels = platform_.Supported(),
                            .protocol = ipc::kProtocol,
                            .version = std::string(kVersion),
                            .state = ctl_->State(),
                            .settings = store_.Settings(),
                            .account = std::move(account)};
}

Result<json::Value> Service::GetState(const Context& /*ctx*/, const json::Value& /*params*/) {
  return json::Encode(ctl_->State());
}

Result<json::Value> Service::Connect(const Context& /*ctx*/, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::ConnectParams>(params));
  if (asked.server_id.empty()) return Refuse("internal", "serverId is missing");
  // An empty protocol is let through for the controller to deal with; only a name that is given
  // and unknown is refused here.
  if (!asked.protocol.empty() && !asked.protocol.Valid()) {
    return Refuse("unsupported", "unknown protocol");
  }
  // No error means that the controller took the request, not that the tunnel is up. The client
  // follows the progress through the "state" events.
  if (std::optional<proto::Error> refused = ctl_->Connect(asked.server_id, asked.protocol)) {
    return refused->ToError();
  }
  return json::Encode(proto::Empty{});
}

Result<json::Value> Service::Disconnect(const Context& /*ctx*/, const json::Value& /*params*/) {
  ctl_->Disconnect();
  return json::Encode(proto::Empty{});
}

Result<json::Value> Service::ListServers(const Context& ctx, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto asked, DecodeParams<proto::RefreshParams>(params));
  const Result<std::vector<backend::Server>> servers = Servers(ctx, asked.refresh);
  // The account API's error is turned into one with a code that clients know, as RequestServer
  // does for the controller.
  if (!servers) return backend::ProtoError(servers.error()).ToError();
  return json::Encode(proto::ServersResult{.servers = Shown(*servers)});
}

// Beta servers and those with no protocol that this build speaks are kept from the clients; the
// controller still sees them.
std::vector<proto::Server> Service::Shown(const std::vector<backend::Server>& servers) const {
  std::vector<proto::Server> shown;
  for (const backend::Server& server : servers) {
    if (server.beta) continue;
    proto::Server converted = server.Proto("en");
    // The check comes after the conversion because only the converted record shows which protocols
    // are left. A server that ends up with none could not be connected to, so it is dropped.
    if (!converted.protocols.empty()) shown.push_back(std::move(converted));
  }
  return shown;
}

Result<json::Value> Service::GetSettings(const Context& /*ctx*/, const json::Value& /*params*/) {
  return json::Encode(store_.Settings());
}

Result<json::Value> Service::SetSettings(const Context& /*ctx*/, const json::Value& params) {
  ASSIGN_OR_RETURN(const auto patch, DecodeParams<proto::SettingsPatch>(params));
  // The answer holds either an error or the settings as they stand after the patch, so the error
  // has to be looked at first.
  const tunnel::SettingsAnswer answer = ctl_->ApplySettings(patch);
  if (answer.error) return answer.error->ToError();
  return json::Encode(answer.settings);
}

Result<json::Value> Service::ExportDiagnostics(const Context& /*ctx*/,
                                               const json::Value& /*params*/) {
  const std::string folder = os::JoinPath(store_.Dir(), "diagnostics");
  // The folder has to be there before the bundle is written, and a failure here ends the export
  // before anything is collected.
  if (Result<> ready = store::PublicDir(*o_.files, folder); !ready) {
    return Refuse("internal", "diagnostics: " + ready.error().text());
  }

  const proto::State state = ctl_->State();
  const proto::Settings settings = store_.Settings();
  // Only the cache is asked, so an export works without the network. The price is that premium
  // reads false while no account is cached: after a start without a connection, signed_in can be
  // true and premium false.
  const auto [account, known] = CachedAccount();
  const WallTime now = clock_.WallNow();
  // The registered device and the session go in as yes or no, not as their IDs. A state without a
  // server or an error gives empty strings.
  const diagnostics::Info info{
      .version = std::string(kVersion),
      .os = std::string(kOs),
      .arch = std::string(kArch),
      .environment = o_.config.environment,
      .time = FormatRfc3339(now, Fraction::kNone, LocalOffset(now)),
      .phase = state.phase.String(),
      .protocol = state.protocol.value_or(""),
      .server_id = state.server ? state.server->id : "",
      .country = state.server ? state.server->country : "",
      .last_error = state.error ? state.error->code : "",
      .kill_switch = settings.kill_switch.String(),
      .allow_lan = settings.allow_lan,
      .protocol_setting = settings.protocol.String(),
      .device_registered = !backend_->DeviceID().empty(),
      .signed_in = backend_->SignedIn(),
      .premium = account && account->premium.active,
  };
  const Result<std::string> bundle =
      diagnostics::Export(*o_.files, folder, o_.log_files, now, info);
  if (!bundle) return Refuse("internal", "diagnostics: " + bundle.error().text());
  return json::Encode(proto::PathResult{.path = *bundle});
}

}  // namespace brindlex::service
