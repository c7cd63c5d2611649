// The operations of the account API.

#include "desktop/service/internal/backend/client.h"
#include "desktop/service/internal/backend/path.h"

namespace brindlex::backend {
namespace {

struct EmailVerification {
  secret::String trusted_device;

  bool IsComplete() const { return !trusted_device.empty(); }
  void Describe(json::Fields& field) { field("trustedDevice", trusted_device); }
};

json::Value SignInBody(std::string_view email, std::string_view password,
                       std::string_view device_name) {
  return json::Object{{"deviceName", device_name}, {"email", email}, {"password", password}};
}

}  // namespace

template <typename Record>
Result<Record> Client::Fetch(const Context& ctx, const Call& call) {
  ASSIGN_OR_RETURN(const json::Value data, Do(ctx, call));
  return Decode<Record>(call, data);
}

Result<> Client::Perform(const Context& ctx, const Call& call) {
  ASSIGN_OR_RETURN(const json::Value data, Do(ctx, call));
  return DecodeNothing(call, data);
}

Result<std::vector<Server>> Client::Servers(const Context& ctx) {
  return Fetch<std::vector<Server>>(ctx, {"GET", "/servers", Auth::kDevice});
}

Result<ConnectServer> Client::RequestServer(const Context& ctx, std::string_view nas_identifier,
                                            std::string_view protocol) {
  Call call{"GET", "/clusters/request", Auth::kDevice};
  call.query["nasIdentifier"] = nas_identifier;
  call.query["vpnProtocol"] = protocol;
  call.query["vpnPortProtocol"] = protocol == "vless" ? "tcp" : "udp";
  return Fetch<ConnectServer>(ctx, call);
}

Result<SignIn> Client::Register(const Context& ctx, std::string_view email,
                                std::string_view password, std::string_view device_name) {
  // An account can be had without a device, which is then linked later.
  EnsureDevice(ctx).IgnoreError();

  Call call{"POST", "/account/register", Auth::kDeviceIfRegistered};
  call.body = SignInBody(email, password, device_name);
  return Fetch<SignIn>(ctx, call);
}

Result<SignIn> Client::Login(const Context& ctx, std::string_view email, std::string_view password,
                             std::string_view device_name) {
  EnsureDevice(ctx).IgnoreError();

  Call call{"POST", "/account/login", Auth::kDeviceIfRegistered};
  call.body = SignInBody(email, password, device_name);
  if (const secret::String trusted = credentials_.Read().trusted_device; !trusted.empty()) {
    call.body.Set("trustedDevice", trusted.Reveal());
  }
  return Fetch<SignIn>(ctx, call);
}

Result<> Client::Logout(const Context& ctx, const secret::String& session_token) {
  const Call call{"POST", "/account/logout"};
  ASSIGN_OR_RETURN(const json::Value data, Send(ctx, call, session_token));
  return DecodeNothing(call, data);
}

Result<> Client::ForgotPassword(const Context& ctx, std::string_view email) {
  Call call{"POST", "/account/password/forgot"};
  call.body = json::Object{{"email", email}};
  return Perform(ctx, call);
}

Result<> Client::ResetPassword(const Context& ctx, std::string_view email, std::string_view code,
                               std::string_view new_password) {
  Call call{"POST", "/account/password/reset"};
  call.body = json::Object{{"code", code}, {"email", email}, {"newPassword", new_password}};
  return Perform(ctx, call);
}

Result<std::vector<proto::Plan>> Client::Plans(const Context& ctx) {
  return Fetch<std::vector<proto::Plan>>(ctx, {"GET", "/billing/plans"});
}

Result<proto::Account> Client::Account(const Context& ctx) {
  ASSIGN_OR_RETURN(auto account, Fetch<proto::Account>(ctx, {"GET", "/account", Auth::kAccount}));
  if (account.id.empty()) return kErrNotTheBackend.Wrap("backend: an account without an id");
  return account;
}

Result<> Client::ChangePassword(const Context& ctx, std::string_view current_password,
                                std::string_view new_password) {
  Call call{"POST", "/account/password/change", Auth::kAccount};
  call.body = json::Object{{"currentPassword", current_password}, {"newPassword", new_password}};
  return Perform(ctx, call);
}

Result<> Client::DeleteAccount(const Context& ctx, std::string_view password) {
  Call call{"DELETE", "/account", Auth::kAccount};
  call.body = json::Object{{"password", password}};
  return Perform(ctx, call);
}

Result<> Client::RemoveDevice(const Context& ctx, std::string_view device_id) {
  ASSIGN_OR_RETURN(const std::string id, PathSegment(device_id));
  return Perform(ctx, {"DELETE", "/account/devices/" + id, Auth::kAccount});
}

Result<std::string> Client::Checkout(const Context& ctx, std::string_view plan_id) {
  Call call{"POST", "/billing/checkout", Auth::kAccount};
  call.body = json::Object{{"planId", plan_id}};
  ASSIGN_OR_RETURN(const auto page, Fetch<proto::URLResult>(ctx, call));
  return page.url;
}

Result<std::string> Client::Portal(const Context& ctx) {
  const Call call{"POST", "/billing/portal", Auth::kAccount};
  ASSIGN_OR_RETURN(const auto page, Fetch<proto::URLResult>(ctx, call));
  return page.url;
}

bool AccountSession::Current() const {
  return !token_.empty() && client_->credentials_.Read().account_session == token_;
}

Result<DeviceLink> AccountSession::LinkDevice(const Context& ctx,
                                              std::string_view device_name) const {
  if (!Current()) return NotSignedIn("no account session to link");

  Client::Call call{"POST", "/account/devices", Client::Auth::kDevice};
  call.body = json::Object{{"deviceName", device_name}, {"sessionToken", token_.Reveal()}};
  call.bound = token_;

  // The bearer is the device's here, so the session is refused as a credential in the body.
  Result<DeviceLink> link = client_->Fetch<DeviceLink>(ctx, call);
  if (!link && HasCode(link.error(), kCodeInvalidCredentials)) return client_->EndSession(token_);
  return link;
}

Result<> AccountSession::VerifyEmail(const Context& ctx, std::string_view code,
                                     bool remember) const {
  if (!Current()) return NotSignedIn("the account session changed");

  Client::Call call{"POST", "/account/email/verify", Client::Auth::kAccount};
  call.bound = token_;
  if (code.empty()) return client_->Perform(ctx, call);

  call.body = json::Object{{"code", code}, {"remember", remember}};
  ASSIGN_OR_RETURN(const json::Value data, client_->Do(ctx, call));

  // The API is free not to trust the device.
  EmailVerification verification;
  if (remember && !data.is_null()) {
    ASSIGN_OR_RETURN(verification, Client::Decode<EmailVerification>(call, data));
  } else {
    RETURN_IF_ERROR(Client::DecodeNothing(call, data));
  }

  const auto keep_trust = [&](Tokens& tokens) {
    if (tokens.account_session == token_) tokens.trusted_device = verification.trusted_device;
  };
  if (!client_->credentials_.Update(keep_trust).saved) {
    client_->options_.log.Warn("account: could not save device preference");
  }
  return {};
}

}  // namespace brindlex::backend
