#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/thread.h"
#include "desktop/service/internal/backend/credentials.h"
#include "desktop/service/internal/backend/error.h"
#include "desktop/service/internal/backend/options.h"
#include "desktop/service/internal/backend/records.h"

namespace brindlex::backend {

class AccountSession;

// The client of the account API. It registers this device and renews its token as requests need
// it, and keeps the account session. Failures become the pipe's errors through ProtoError.
//
// Safe on any thread. Destruction abandons a renewal in flight and waits for it to stop; no call
// may be running by then.
class Client {
 public:
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Registers the device or renews its token, if that is due.
  Result<> EnsureDevice(const Context& ctx);

  Result<std::vector<Server>> Servers(const Context& ctx);
  Result<ConnectServer> RequestServer(const Context& ctx, std::string_view nas_identifier,
                                      std::string_view protocol);

  // Neither stores the session that it obtains; SetSession does.
  Result<SignIn> Register(const Context& ctx, std::string_view email, std::string_view password,
                          std::string_view device_name);
  Result<SignIn> Login(const Context& ctx, std::string_view email, std::string_view password,
                       std::string_view device_name);

  // Tells the API of a sign-out, given the token that DropSession returned.
  Result<> Logout(const Context& ctx, const secret::String& session_token);

  Result<> ForgotPassword(const Context& ctx, std::string_view email);
  Result<> ResetPassword(const Context& ctx, std::string_view email, std::string_view code,
                         std::string_view new_password);
  Result<std::vector<proto::Plan>> Plans(const Context& ctx);

  // These need an account session, and end it if the API no longer accepts it.
  Result<proto::Account> Account(const Context& ctx);
  Result<> ChangePassword(const Context& ctx, std::string_view current_password,
                          std::string_view new_password);
  Result<> DeleteAccount(const Context& ctx, std::string_view password);
  Result<> RemoveDevice(const Context& ctx, std::string_view device_id);

  // So do these, which return the address of a page for the browser, as the API gave it.
  Result<std::string> Checkout(const Context& ctx, std::string_view plan_id);
  Result<std::string> Portal(const Context& ctx);

  // The stored state. None of these talks to the API.

  std::string DeviceID() const;
  bool SignedIn() const;
  std::string AccountID() const;

  // The current account session, which is empty when signed out.
  AccountSession Session();
  Result<> SetSession(const secret::String& token, std::string_view account_id);

  // Signs out. That holds at once even if it could not be saved; Flush then tries the save again.
  struct Dropped {
    secret::String token;
    Result<> saved;
  };
  Dropped DropSession();
  Result<> Flush();

 private:
  friend class AccountSession;

  // Which token a request carries.
  enum class Auth { kNone, kDevice, kAccount, kDeviceIfRegistered };

  struct Call {
    std::string_view method;
    std::string path;  // below "/api/v2", escaped
    Auth auth = Auth::kNone;
    std::map<std::string, std::string> query = {};
    json::Value body = {};

    // The account session that the call belongs to; it is not sent under another.
    secret::String bound = {};
  };

  struct Bearer {
    secret::String token = {};
    bool is_device = false;
  };

  struct DeviceAuth;
  struct Renewal;

  // One exchange (exchange.cc). Send returns the envelope's data, which may be absent.
  Result<json::Value> Send(const Context& ctx, const Call& call, const secret::String& token);
  http::Request BuildRequest(const Call& call, const secret::String& token) const;
  static Error Foreign(const Call& call, std::string_view fault);
  static Result<> DecodeNothing(const Call& call, const json::Value& data);
  template <typename Record>
  static Result<Record> Decode(const Call& call, const json::Value& data);

  // Tokens and retries (client.cc).
  Result<Bearer> TokenFor(const Context& ctx, Auth auth);
  Result<json::Value> Do(const Context& ctx, const Call& call);
  Result<json::Value> RetryAsDevice(const Context& ctx, const Call& call,
                                    const secret::String& refused, const Error& refusal);
  Error EndSession(const secret::String& refused);
  void Lost(const Credentials::Change& change);

  // The device's credentials (renewal.cc).
  bool IsFresh(const Tokens& tokens) const;
  Result<> Renew(const Context& ctx, const secret::String& seen);
  Result<> RenewOnce(const Context& ctx);
  Result<DeviceAuth> RequestAuth(const Context& ctx, const Call& call);
  Result<> SaveAuth(bool renewal, const DeviceAuth& auth, const Tokens& before);

  // Do, for an answer with a record and for one without (endpoints.cc).
  template <typename Record>
  Result<Record> Fetch(const Context& ctx, const Call& call);
  Result<> Perform(const Context& ctx, const Call& call);

  const Options options_;
  Credentials credentials_;

  std::mutex mutex_;
  std::shared_ptr<Renewal> refreshing_;  // the renewal in flight; guarded by mutex_

  const CancelContext lifetime_;
  TaskGroup renewals_;
};

// Operations that must not outlast the account session that they were begun under. A plain value
// that its client must outlive.
class AccountSession {
 public:
  AccountSession(Client& client, secret::String token)
      : client_(&client), token_(std::move(token)) {}

  const secret::String& token() const { return token_; }

  // Whether this is still the session that is signed in.
  bool Current() const;

  Result<DeviceLink> LinkDevice(const Context& ctx, std::string_view device_name) const;

  // Confirms the e-mail address, or with an empty code asks for a new one. With `remember`, later
  // sign-ins on this device need no code.
  Result<> VerifyEmail(const Context& ctx, std::string_view code, bool remember) const;

 private:
  Client* client_;
  secret::String token_;
};

template <typename Record>
Result<Record> Client::Decode(const Call& call, const json::Value& data) {
  Result<Record> record = json::Decode<Record>(data);
  if (data.is_null() || !record) return Foreign(call, "answer has an unexpected shape: ");
  if constexpr (requires { record->IsComplete(); }) {
    if (!record->IsComplete()) return Foreign(call, "answer lacks what it is for: ");
  }
  return record;
}

}  // namespace brindlex::backend
