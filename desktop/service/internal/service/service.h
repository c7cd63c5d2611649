#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/http/transport.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/service/internal/backend/client.h"
#include "desktop/service/internal/config/config.h"
#include "desktop/service/internal/ipc/server.h"
#include "desktop/service/internal/platform/platform.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/service/controller.h"
#include "desktop/service/internal/session/keys.h"
#include "desktop/service/internal/session/store_keys.h"
#include "desktop/service/internal/store/store.h"
#include "desktop/service/internal/tunnel/store.h"
#include "os/files.h"
#include "os/pipe.h"

namespace brindlex::service {

inline constexpr std::string_view kVersion = "0.1.8";

// The system and processor that this build runs on, as the diagnostics and the log name them.
// The build picks the system's name from a file of each system.
extern const std::string_view kOs;
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

// The service's own periods. All zero stands for the defaults; otherwise only a zero `retry` is
// defaulted, and the other four must be positive.
struct Pace {
  Duration refresh{};      // age at which the account is read again; 30 min
  Duration refresh_app{};  // the same while an app is connected; 5 min, and a fifth is the check
  Duration poll{};         // of the plan watch; 5 s
  Duration poll_for{};     // longest plan watch; 5 min
  Duration retry{};        // of saving a sign-out held in memory; 5 s
};

// What the program gives the service. What is pointed to must outlive it.
struct Options {
  config::Config config;
  store::Store* store = nullptr;
  platform::Platform* platform = nullptr;
  Logger log = {};
  std::vector<std::string> log_files;  // the ones a diagnostics bundle takes

  // The account API's HTTP client; the program passes the platform's, which dials outside the
  // tunnel. Required.
  std::shared_ptr<http::Transport> http;

  session::KeyStore* keys = nullptr;  // the store's by default
  tunnel::Timing timing = {};
  service::Pace pace = {};

  // Called with every published state before it is broadcast. Optional.
  std::function<void(const proto::State&)> observe = {};

  // Makes the connection controller; the real one when unset.
  MakeController make_controller = {};

  Clock* clock = &Clock::System();
  os::Files* files = &os::Files::System();
};

// The orchestrator of the service: it owns the account API client, the pipe's server and the
// connection controller, keeps the server list and the account, and answers every pipe method.
// One per process; safe on any thread.
//
// Locks, in the order they are taken: `identity_` through a whole change of who is signed in,
// `mu_` for the fields below it, and then the IPC server's. `mu_` is never held across a request
// to the account API or a wait on the controller.
class Service final : public ipc::Handler, public tunnel::Backend {
 public:
  explicit Service(Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() override;

  // Runs until `ctx` ends or serving the pipe fails by itself, and closes the listener.
  Result<> Run(const Context& ctx, os::Listener& listener);

  // After the machine resumed. Does not wait.
  void Wake() { ctl_->Wake(); }

  proto::State State() const { return ctl_->State(); }

  // The account API's server list, kept for 15 minutes.
  Result<std::vector<backend::Server>> Servers(const Context& ctx, bool refresh) override;
  Result<backend::ConnectServer> RequestServer(const Context& ctx,
                                               const std::string& nas_identifier,
                                               const proto::Protocol& protocol) override;

  // The pipe's methods.
  Result<json::Value> Call(const Context& ctx, const std::string& method,
                           const json::Value& params) override;
  Result<proto::HelloResult> Hello(const Context& ctx, const proto::HelloParams& params) override;
  std::set<std::string> Methods() override;

 private:
  using Method = Result<json::Value> (Service::*)(const Context&, const json::Value&);
  using Signal = std::shared_ptr<Event>;

  // An account ticket: an answer asked for with it is cached only while nothing newer is.
  struct Ticket {
    uint64_t epoch = 0;
    uint64_t number = 0;
  };

  // The outcome of reading the account: an account, none (signed out), or an error.
  struct AccountRead {
    std::optional<proto::Account> account;
    std::optional<proto::Error> error;
  };

  // The stored credentials, as the account API client keeps them.
  class StoredTokens final : public backend::TokenStore {
   public:
    explicit StoredTokens(store::Store& store) : store_(store) {}
    Result<> SaveTokens(const backend::Tokens& tokens) override;
    backend::Tokens Tokens() const override;

   private:
    store::Store& store_;
  };

  struct Recovery {
    std::optional<proto::Error> start_error;
    std::function<std::optional<proto::Error>(const platform::FirewallStatus&)> settle;
  };

  static const std::map<std::string, Method>& Table();

  // Start and the refresh loop (service.cc).
  tunnel::Options ControllerOptions(Recovery recovery);
  Recovery RecoverSettings();
  std::optional<proto::Error> Settle(const platform::FirewallStatus& status);
  proto::Error StartAgain(const proto::KillSwitch& kill_switch,
                          const std::optional<Error>& firewall);
  void RefreshLoop(const Context& ctx);

  // The identity and the account cache (account.cc).
  std::pair<std::optional<proto::Account>, bool> CachedAccount();
  Ticket NewTicket();
  uint64_t Generation();
  std::optional<proto::Account> Show(Ticket ticket, const proto::Account& account, bool force);
  void Changed(const Context& ctx, Ticket ticket,
               const std::function<void(proto::Account&)>& change);
  AccountRead ReadAccount(const Context& ctx, bool force);
  proto::Error AccountError(const Error& error);
  void Unverified();
  void NewEpochLocked(bool signed_in, std::optional<proto::Account> account);
  tunnel::PremiumStatus Premium();
  std::pair<Signal, std::optional<proto::Error>> SignIn(uint64_t generation,
                                                        const backend::SignIn& answer);
  std::optional<proto::Error> Leave(std::optional<uint64_t> generation, bool by_user);
  void SessionLost();
  Signal EndOnBackend(const secret::String& token);
  void Tell(const secret::String& token, const Signal& signal, Signal previous);
  void WatchPlan(Ticket ticket);
  void BroadcastAccountLocked(const std::optional<proto::Account>& account);

  // Methods of the connection, servers, settings and diagnostics (methods.cc).
  Result<json::Value> GetState(const Context& ctx, const json::Value& params);
  Result<json::Value> Connect(const Context& ctx, const json::Value& params);
  Result<json::Value> Disconnect(const Context& ctx, const json::Value& params);
  Result<json::Value> ListServers(const Context& ctx, const json::Value& params);
  Result<json::Value> GetSettings(const Context& ctx, const json::Value& params);
  Result<json::Value> SetSettings(const Context& ctx, const json::Value& params);
  Result<json::Value> ExportDiagnostics(const Context& ctx, const json::Value& params);
  std::vector<proto::Server> Shown(const std::vector<backend::Server>& servers) const;

  // Methods of the account and billing (account_methods.cc).
  Result<json::Value> GetAccount(const Context& ctx, const json::Value& params);
  Result<json::Value> Register(const Context& ctx, const json::Value& params);
  Result<json::Value> Login(const Context& ctx, const json::Value& params);
  Result<json::Value> LinkDevice(const Context& ctx, const json::Value& params);
  Result<json::Value> Logout(const Context& ctx, const json::Value& params);
  Result<json::Value> ChangePassword(const Context& ctx, const json::Value& params);
  Result<json::Value> VerifyEmail(const Context& ctx, const json::Value& params);
  Result<json::Value> DeleteAccount(const Context& ctx, const json::Value& params);
  Result<json::Value> ForgotPassword(const Context& ctx, const json::Value& params);
  Result<json::Value> ResetPassword(const Context& ctx, const json::Value& params);
  Result<json::Value> RemoveDevice(const Context& ctx, const json::Value& params);
  Result<json::Value> Plans(const Context& ctx, const json::Value& params);
  Result<json::Value> Checkout(const Context& ctx, const json::Value& params);
  Result<json::Value> Portal(const Context& ctx, const json::Value& params);
  Result<json::Value> SignInWith(
      const Context& ctx, const std::function<Result<backend::SignIn>(const Context&)>& call);
  struct SessionTicket {
    Ticket ticket;
    secret::String token;
  };
  SessionTicket TakeSessionTicket();
  Result<json::Value> Link(const Context& ctx, Ticket ticket, const secret::String& token);
  Result<json::Value> BrowserURL(Ticket ticket, const Result<std::string>& page);

  Options o_;
  const Logger log_;
  Clock& clock_;
  store::Store& store_;
  platform::Platform& platform_;
  tunnel::StateStore state_store_;
  std::unique_ptr<session::StoreKeys> store_keys_;
  StoredTokens tokens_;
  std::unique_ptr<backend::Client> backend_;
  std::unique_ptr<ipc::Server> ipc_;
  std::unique_ptr<Controller> ctl_;
  std::atomic<bool> connected_ = false;  // as last published

  // The service's own context, which ends when Run stops; what runs in `background_` uses it.
  const CancelContext ctx_;
  TaskGroup background_;

  std::mutex identity_;
  Channel<std::monostate> signing_{1};  // the sign-in slot

  std::mutex mu_;
  std::optional<std::vector<backend::Server>> servers_;
  Instant servers_at_;
  std::optional<proto::Account> account_;
  bool account_known_ = false;
  Instant account_at_;
  bool signed_in_ = false;
  uint64_t epoch_ = 0;
  uint64_t asked_ = 0;
  uint64_t shown_ = 0;
  std::function<void()> stop_watch_;
  Signal leaving_;
  uint64_t gen_ = 0;
};

}  // namespace brindlex::service
