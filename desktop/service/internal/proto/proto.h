#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/service/internal/proto/word.h"

// The records that cross the pipe, which the service's components also pass among themselves.
namespace brindlex::proto {

struct Protocols {
  static constexpr std::array<std::string_view, 4> kWords{"auto", "wireguard", "brindlewg",
                                                          "vless"};
};
using Protocol = Word<Protocols>;
inline const Protocol kProtocolAuto{"auto"};
inline const Protocol kProtocolWireGuard{"wireguard"};
inline const Protocol kProtocolBrindlewg{"brindlewg"};
inline const Protocol kProtocolVless{"vless"};

struct KillSwitchModes {
  static constexpr std::array<std::string_view, 3> kWords{"off", "on", "always"};
};
using KillSwitch = Word<KillSwitchModes>;
inline const KillSwitch kKillSwitchOff{"off"};
inline const KillSwitch kKillSwitchOn{"on"};
inline const KillSwitch kKillSwitchAlways{"always"};

// Only the service writes a phase, so there is nothing to validate.
using Phase = Word<struct Phases>;
inline const Phase kPhaseDisconnected{"disconnected"};
inline const Phase kPhaseBlocked{"blocked"};
inline const Phase kPhaseConnecting{"connecting"};
inline const Phase kPhaseReconnecting{"reconnecting"};
inline const Phase kPhaseConnected{"connected"};
inline const Phase kPhaseDisconnecting{"disconnecting"};

// A word in snake_case, by which a client chooses what to tell the user.
using ErrorCode = std::string;

// A failure meant for a client.
struct Error {
  ErrorCode code;
  std::string message;

  // "code: message", from which As<proto::Error>() gets this record back.
  brindlex::Error ToError() const { return brindlex::Error::With(code + ": " + message, *this); }

  bool operator==(const Error&) const = default;

  void Describe(json::Fields& field) {
    field("code", code);
    field("message", message);
  }
};

// The traffic of the current link, in bytes and bytes per second.
struct Stats {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_rate = 0;
  uint64_t tx_rate = 0;

  bool operator==(const Stats&) const = default;

  void Describe(json::Fields& field) {
    field("rxBytes", rx_bytes);
    field("txBytes", tx_bytes);
    field("rxRate", rx_rate);
    field("txRate", tx_rate);
  }
};

// A server as clients see it.
struct Server {
  std::string id;
  std::string name;
  std::optional<std::string> city;
  std::string country;
  bool premium = false;
  std::vector<std::string> protocols;
  std::optional<int64_t> latency_ms;

  bool operator==(const Server&) const = default;

  void Describe(json::Fields& field) {
    field("id", id);
    field("name", name);
    field("city", city);
    field("country", country);
    field("premium", premium);
    field("protocols", protocols);  // [] when none: clients drop a server without a list
    field("latencyMs", latency_ms);
  }
};

// The connection, as the controller publishes it.
struct State {
  Phase phase;
  std::optional<Server> server;
  std::optional<std::string> protocol;
  std::optional<std::string> connected_at;
  std::optional<std::string> public_ip;
  Stats stats;
  std::optional<Error> error;

  bool operator==(const State&) const = default;

  void Describe(json::Fields& field) {
    field("phase", phase);
    field("server", server);
    field("protocol", protocol);
    field("connectedAt", connected_at);
    field("publicIp", public_ip);
    field("stats", stats);
    field("error", error);
  }
};

// The user's choices.
struct Settings {
  Protocol protocol;
  KillSwitch kill_switch;
  bool allow_lan = false;
  bool auto_connect = false;

  bool operator==(const Settings&) const = default;

  void Describe(json::Fields& field) {
    field("protocol", protocol);
    field("killSwitch", kill_switch);
    field("allowLan", allow_lan);
    field("autoConnect", auto_connect);
  }
};

// A change of the settings; what is absent stays as it is.
struct SettingsPatch {
  std::optional<Protocol> protocol;
  std::optional<KillSwitch> kill_switch;
  std::optional<bool> allow_lan;
  std::optional<bool> auto_connect;

  void Describe(json::Fields& field) {
    field("protocol", protocol);
    field("killSwitch", kill_switch);
    field("allowLan", allow_lan);
    field("autoConnect", auto_connect);
  }
};

// An account's paid status.
struct Premium {
  bool active = false;
  std::string source;
  std::optional<std::string> expires_at;
  bool renews = false;

  bool operator==(const Premium&) const = default;

  void Describe(json::Fields& field) {
    field("active", active);
    field("source", source);
    field("expiresAt", expires_at);
    field("renews", renews);
  }
};

// A device linked to the account; `current` marks this computer.
struct AccountDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::string linked_at;
  bool current = false;

  bool operator==(const AccountDevice&) const = default;

  void Describe(json::Fields& field) {
    field("id", id);
    field("name", name);
    field("platform", platform);
    field("linkedAt", linked_at);
    field("current", current);
  }
};

// The signed-in account.
struct Account {
  std::string id;
  std::string email;
  std::string verification_purpose;
  bool email_verified = false;
  Premium premium;
  int64_t device_limit = 0;
  std::vector<AccountDevice> devices;

  bool operator==(const Account&) const = default;

  void Describe(json::Fields& field) {
    field("id", id);
    field("email", email);
    field("verificationPurpose", verification_purpose, json::kOmitEmpty);
    field("emailVerified", email_verified);
    field("premium", premium);
    field("deviceLimit", device_limit);
    field("devices", devices, json::kNullIfEmpty);
  }
};

// A plan that can be bought.
struct Plan {
  std::string id;
  std::string interval;
  int64_t interval_count = 0;
  int64_t amount = 0;
  std::string currency;
  int64_t trial_days = 0;

  bool operator==(const Plan&) const = default;

  void Describe(json::Fields& field) {
    field("id", id);
    field("interval", interval);
    field("intervalCount", interval_count);
    field("amount", amount);
    field("currency", currency);
    field("trialDays", trial_days);
  }
};

// The params of hello.
struct HelloParams {
  int64_t protocol = 0;
  std::string client;

  void Describe(json::Fields& field) {
    field("protocol", protocol);
    field("client", client);
  }
};

// All that a client needs to draw its first screen.
struct HelloResult {
  bool tunnels = false;
  int64_t protocol = 0;
  std::string version;
  State state;
  Settings settings;
  std::optional<Account> account;

  void Describe(json::Fields& field) {
    field("tunnels", tunnels);
    field("protocol", protocol);
    field("version", version);
    field("state", state);
    field("settings", settings);
    field("account", account);
  }
};

// The params of servers.list and account.get.
struct RefreshParams {
  bool refresh = false;

  void Describe(json::Fields& field) { field("refresh", refresh); }
};

// The params of connection.connect. No protocol means the automatic choice.
struct ConnectParams {
  std::string server_id;
  Protocol protocol;

  void Describe(json::Fields& field) {
    field("serverId", server_id);
    field("protocol", protocol, json::kOmitEmpty);
  }
};

// The params of account.register and account.login.
struct SignInParams {
  std::string email;
  std::string password;

  void Describe(json::Fields& field) {
    field("email", email);
    field("password", password);
  }
};

// The result of account.register, account.login and account.linkDevice.
struct SignInResult {
  Account account;
  bool device_linked = false;

  void Describe(json::Fields& field) {
    field("account", account);
    field("deviceLinked", device_linked);
  }
};

// The params of account.changePassword.
struct ChangePasswordParams {
  std::string current_password;
  std::string new_password;

  void Describe(json::Fields& field) {
    field("currentPassword", current_password);
    field("newPassword", new_password);
  }
};

// The params of account.verifyEmail.
struct VerifyEmailParams {
  bool remember = false;
  std::string code;

  void Describe(json::Fields& field) {
    field("remember", remember, json::kOmitEmpty);
    field("code", code, json::kOmitEmpty);
  }
};

// The params of account.delete.
struct PasswordParams {
  std::string password;

  void Describe(json::Fields& field) { field("password", password); }
};

// The params of account.forgotPassword.
struct EmailParams {
  std::string email;

  void Describe(json::Fields& field) { field("email", email); }
};

// The params of account.resetPassword.
struct ResetPasswordParams {
  std::string email;
  std::string code;
  std::string new_password;

  void Describe(json::Fields& field) {
    field("email", email);
    field("code", code);
    field("newPassword", new_password);
  }
};

// The params of account.removeDevice.
struct RemoveDeviceParams {
  std::string device_id;

  void Describe(json::Fields& field) { field("deviceId", device_id); }
};

// The params of billing.checkout.
struct CheckoutParams {
  std::string plan_id;

  void Describe(json::Fields& field) { field("planId", plan_id); }
};

// The result of servers.list, and the data of the servers event.
struct ServersResult {
  std::vector<Server> servers;

  void Describe(json::Fields& field) { field("servers", servers); }
};

// The result of billing.plans.
struct PlansResult {
  std::vector<Plan> plans;

  void Describe(json::Fields& field) { field("plans", plans); }
};

// The result of billing.checkout and billing.portal.
struct URLResult {
  std::string url;

  void Describe(json::Fields& field) { field("url", url); }
};

// The result of diagnostics.export.
struct PathResult {
  std::string path;

  void Describe(json::Fields& field) { field("path", path); }
};

// The result of a method that returns nothing.
struct Empty {
  void Describe(json::Fields& /*field*/) {}
};

}  // namespace brindlex::proto
