#pragma once

// The controller's records, which only its loop's thread touches.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/thread.h"
#include "base/time.h"
#include "desktop/service/internal/backend/records.h"
#include "desktop/service/internal/engine/engine.h"
#include "desktop/service/internal/firewall/policy.h"
#include "desktop/service/internal/platform/platform.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/session/api.h"
#include "desktop/service/internal/session/manager.h"
#include "desktop/service/internal/session/params.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/unclaimed.h"
#include "desktop/service/internal/tunnel/vless_road.h"

namespace brindlex::tunnel {

// What should be connected.
struct Target {
  std::string server_id;     // "auto" for the automatic choice
  proto::Protocol protocol;  // empty for the settings' protocol
  bool keep = false;         // failures are retried with backoff
};

enum class CommandKind { kSync = -1, kConnect, kDisconnect, kEnd, kSettings, kWake };

struct Command {
  CommandKind kind = CommandKind::kSync;
  Target target;
  bool interrupts = false;
  proto::SettingsPatch patch;
  std::optional<proto::Error> reason;
  std::shared_ptr<Channel<SettingsAnswer>> answer;  // room for one
  std::shared_ptr<Event> done;                      // set once the loop has handled it
};

// One connection, live or being built. The loop owns it; its side tasks get only copies of what
// they need and its context, and closing the link ends and waits for them.
struct Link {
  uint64_t id = 0;  // tells a link's results from those of a link that has gone
  backend::Server server;
  proto::Protocol protocol;
  std::string host;
  std::shared_ptr<session::Api> client;
  std::shared_ptr<session::Manager> manager;
  bool logged_in = false;  // the node accepted a login, so closing tells it
  std::unique_ptr<platform::Tunnel> tunnel;
  std::unique_ptr<engine::Engine> engine;
  session::TunnelParams params;
  std::unique_ptr<VLESSLink> vless;  // on the VLESS road alone

  // What the firewall lets through for this link.
  std::vector<firewall::Endpoint> api;         // the node's session API
  std::vector<firewall::Endpoint> data;        // the tunnel's datagrams
  std::vector<firewall::Endpoint> candidates;  // of a node being tried as a replacement
  std::vector<firewall::Endpoint> old;         // of the node replaced, until the new one proves

  bool configured = false;  // the adapter carries the configuration
  bool ipv6 = false;        // and IPv6 can use it

  std::unique_ptr<CancelContext> ctx;  // the side tasks' context, made once connected
  TaskGroup calls;
  bool busy = false;  // a side task runs

  // The last login that a side task waited for, and the node API that it talks to: closing the
  // link leaves a login still in its grace, or one whose outcome the link did not take in, to end
  // what it won by itself, with that API open to it.
  std::shared_ptr<NodeLogin> login;
  std::vector<firewall::Endpoint> login_api;

  Instant connected_at{};
  Instant healthy_since{};
  WallTime renew_at{};
  WallTime expires_at{};
  Instant last_recovery{};
  int failed_recoveries = 0;
  Instant prove_by{};  // for a handshake; unset once proven
  Instant doubt_since{};
  uint64_t seen_rx = 0;
  Instant seen_at{};
  int unheard = 0;
  Instant unheard_since{};
  Instant replace_at{};
  int replaces = 0;
  engine::Stats stats;
  uint64_t rx_base = 0;
  uint64_t tx_base = 0;
  Instant stats_at{};

  // Its part of the kill switch's exceptions, in the order api, data, candidates, old.
  std::vector<firewall::Endpoint> Service() const;
};

// The loop's side of the controller. Every member function runs on the loop's thread.
struct Controller::Loop {
  explicit Loop(Controller& controller);

  // Run, and the steps of the loop.
  void Start();
  void Handle(Command& command);
  void Stop();

  // The running operation, whose context commands that interrupt cancel.
  class Operation {
   public:
    explicit Operation(Loop& loop);
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation();
    const Context& ctx() const { return ctx_; }

   private:
    Loop& loop_;
    CancelContext ctx_;
  };

  // Waits `duration` while serving the commands that need no interruption. False when `ctx`
  // ended or a command that interrupts came, which then waits in the stash.
  bool Pause(const Context& ctx, Duration duration);

  // Publication.
  void SetState(const std::function<void(proto::State&)>& change);
  void SetPhase(const proto::Phase& phase);
  void Progress() {
    SetState([](proto::State&) {});
  }
  proto::Phase IdlePhase() const;
  void Idle();
  void Shown();

  // The kill switch, the settings and the intent.
  struct Wanted {
    firewall::Policy policy;
    const platform::Tunnel* tunnel = nullptr;
  };
  Wanted WantedPolicy() const;
  Result<> Enforce();
  Result<> Settle();
  void Look();
  void Watch();
  void Reconcile();
  Result<> SaveIntent();
  SettingsAnswer ApplySettings(const proto::SettingsPatch& patch);

  // Upkeep.
  void Tick();
  void Upkeep(Instant now);
  engine::Stats PublishStats(Instant now);
  bool Proved(Instant now, const engine::Stats& stats);
  bool Verify();
  void NetworkChanged();
  void Wake();
  void Lost(const proto::Error& error, bool logout);
  Duration Jitter(Duration duration);
  void Beside(std::function<std::function<void()>(const Context& ctx)> work);
  void CloseLink(std::unique_ptr<Link> link, bool logout);

  // The connect road.
  void Connect();
  Result<backend::Server> FindServer(const Context& ctx, const std::string& id,
                                     const std::string& last,
                                     const std::function<bool(const backend::Server&)>& filter);
  Result<backend::ConnectServer> RequestServer(const Context& ctx, const proto::Protocol& protocol,
                                               const backend::Server& server);
  Result<std::unique_ptr<Link>> Establish(const Context& ctx, const proto::Protocol& protocol,
                                          Duration wait, const backend::Server& server);
  // Runs `login` under `ctx`, and the time limit when one is given, on a task of the loop's own
  // (`logins`). `login` keeps its outcome and gives back how to end the session that it won, if it
  // won one. A login left to end by itself ends that session, lets go of `client` and then closes
  // the node's API that `leaving` held open to it under `id`.
  std::shared_ptr<NodeLogin> StartLogin(uint64_t id, const Context& ctx,
                                        std::shared_ptr<session::Api> client,
                                        std::optional<Duration> limit,
                                        std::function<EndSession(const Context& ctx)> login);
  // Logs in at the node for the link being made, waiting until `ctx` ends, with the step's time
  // limit. A login that is cancelled after it reached the node keeps its grace: it goes on alone,
  // with the link's client. False when the loop went on without it: the link then has no manager
  // or client.
  bool LogIn(const Context& ctx, Link& made, std::function<EndSession(const Context& limit)> login);
  // Starts the login that a side task of the current link is about to wait for, at the node whose
  // API is `api`. Closing the link does not wait for it.
  std::shared_ptr<NodeLogin> LinkLogin(std::vector<firewall::Endpoint> api,
                                       std::shared_ptr<session::Api> client,
                                       std::optional<Duration> limit,
                                       std::function<EndSession(const Context& ctx)> login);
  Result<std::unique_ptr<Link>> EstablishVLESS(const Context& ctx, Duration wait,
                                               const backend::Server& server);
  Result<session::TunnelParams> Params(const Link& link, const session::Established& established);
  Result<> Configured(Link& link);
  Result<> AwaitHandshake(const Context& ctx, engine::Engine& engine, Duration wait);
  Result<> Connected(const Context& ctx, std::unique_ptr<Link> link);
  void Failed(const Context& ctx, const Target& target, const proto::Error& error);
  Result<std::shared_ptr<session::Api>> NewClient(const backend::ConnectServer& answer,
                                                  const backend::SessionEndpoint& endpoint);
  Result<http::Socket> DialOutside(const Context& ctx, std::string_view network,
                                   std::string_view address);
  proto::Error Classify(const Error& error) const;

  // Session upkeep, recovery and replacement.
  bool InDoubt(Instant now);
  bool Silent(Instant now) const;
  void Maintain();
  void RenewedSession(const Result<session::Established>& login, bool recovery, WallTime when);
  bool FailedRecovery();
  void Replace(const proto::Error& error);
  void Admit(const Result<backend::ConnectServer>& answer, WallTime when);
  // Ends a replacement that did not work, letting go of the new node's client when there is one.
  void NotReplaced(const std::shared_ptr<session::Api>& client, const proto::Error& error);

  // Makes the new node's client the link's own, once a login there has worked.
  void Commit(const std::shared_ptr<session::Api>& client, const std::string& host);

  // The VLESS road: its attempt, its doubt, its upkeep and its replacement login.
  Result<secret::String> VLESSID();
  Result<> Probe(const Context& ctx, ProxyEngine& adapter);
  void Renewed(Link& link, WallTime when, const session::VLESSSession& answer);
  bool InDoubtVLESS(Instant now);
  void MaintainVLESS(bool doubt);
  void ProveVLESS();
  // False when it lost the link.
  bool Probed(const Result<Duration>& probe);
  void RenewVLESS();
  void Unanswered(const Error& error);
  void Expiring();
  void AdmitVLESS(const std::shared_ptr<session::Api>& client, const backend::ConnectServer& answer,
                  const backend::SessionEndpoint& endpoint, const std::string& host, WallTime when);

  // The protocols that this build can run: VLESS only with a proxy engine.
  std::vector<proto::Protocol> Engines() const;

  Instant Now() const { return c.clock_.Now(); }
  WallTime WallNow() const { return c.clock_.WallNow(); }
  const Timing& t() const { return c.timing_; }
  const Logger& log() const { return c.log_; }
  const Options& o() const { return c.options_; }

  Controller& c;
  Context run_ctx;

  std::deque<std::unique_ptr<Command>> stash;
  Channel<std::function<void()>> results;  // unbuffered

  proto::State state;  // as the loop builds it; the published copy is Controller::public_
  proto::Settings settings;
  std::optional<Target> want;
  std::unique_ptr<Link> link;
  Link* making = nullptr;  // being built by the connect road, which owns it
  uint64_t next_link_id = 1;
  bool held = false;
  std::optional<proto::Error> reason;
  bool stopping = false;
  bool settled = false;
  firewall::Policy applied;
  std::optional<Error> firewall_error;
  Instant enforced_at{};
  Instant retry_at{};
  int retries = 0;
  bool unsaved = false;
  std::string attempt_net;
  int hurries = 0;
  Instant attempt_ended{};
  Instant idle_since{};
  Instant last_check{};
  Instant last_verify{};
  Instant last_watch{};
  Instant saved_at{};
  Instant published{};

  std::mt19937_64 random;
  secret::String vless_id;  // made on first use when no option gives one

  // The node API endpoints of the logins that were left to end by themselves, by link id.
  std::map<uint64_t, std::vector<firewall::Endpoint>> leaving;
  // Those logins. Last, so that they end before anything that they use.
  TaskGroup logins;
};

// The published form of a firewall failure.
proto::Error KillSwitchFailed(const Error& error);

// Whether a node's allowed IPs send all of IPv4 through the tunnel.
bool RoutesAll(const session::TunnelParams& params);

// Whether the adapter's addresses give IPv6 a way through it.
bool HasIPv6(const std::vector<Prefix>& addresses);

// The TCP endpoint of a node's session API, when its target is an address.
std::vector<firewall::Endpoint> ApiEndpoint(const session::Api& client);

}  // namespace brindlex::tunnel
