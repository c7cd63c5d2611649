#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/select.h"
#include "base/time.h"
#include "desktop/service/internal/backend/records.h"
#include "desktop/service/internal/engine/engine.h"
#include "desktop/service/internal/engine/wireguard.h"
#include "desktop/service/internal/firewall/policy.h"
#include "desktop/service/internal/platform/platform.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/secret/string.h"
#include "desktop/service/internal/session/api.h"
#include "desktop/service/internal/session/client.h"
#include "desktop/service/internal/session/keys.h"
#include "desktop/service/internal/tunnel/store.h"
#include "desktop/service/internal/tunnel/vless_engine.h"

namespace brindlex::tunnel {

// Where the controller gets its servers. The service implements it over the account API; the
// controller calls it from its side tasks, with contexts that have a deadline.
class Backend {
 public:
  virtual ~Backend() = default;

  // Asks the account API for a node of that server. Failures carry a proto::Error.
  virtual Result<backend::ConnectServer> RequestServer(const Context& ctx,
                                                       const std::string& nas_identifier,
                                                       const proto::Protocol& protocol) = 0;

  // The server list, fetched again when `refresh` is set or the cached one is old.
  virtual Result<std::vector<backend::Server>> Servers(const Context& ctx, bool refresh) = 0;
};

// The controller's durations and counts. A record whose `tick` is zero stands for the defaults in
// full; otherwise a zero in a field marked "defaulted" takes that field's default alone.
struct Timing {
  Duration tick{};       // the loop's ticker; 1 s
  Duration check{};      // session upkeep while connected; 30 s
  Duration handshake{};  // handshake wait of the last protocol tried, and of a VLESS probe; 10 s
  Duration fallback{};   // handshake wait of the others; defaulted to min(handshake, 5 s)
  Duration recovery{};   // spacing of recoveries and node replacements; 30 s
  std::vector<Duration> backoff;  // retry delays, by the count of retries; 1, 2, 5, 10, 30, 60 s
  Duration prove{};               // for a new node to show a handshake; defaulted to 15 s
  Duration verify{};              // the adapter's health check; defaulted to 5 s
  Duration enforce{};             // retry of the firewall and of the intent; defaulted to 5 s
  Duration settle{};              // after a failure, a network change may hurry the retry; 1 s
  int max_recoveries = 0;         // before a connection counts as lost; 3
  Duration wake_gap{};            // a longer wait of the loop is a wake from sleep; 15 s
  Duration step{};                // each server step of the connect road; defaulted to 30 s
  Duration progress{};            // republishing while a retry waits; defaulted to 15 s
  Duration watch{};               // the firewall watch; defaulted to 30 s
  Duration doubt{};    // defaulted to (max_recoveries + 1) x max(recovery, check) + prove
  Duration silence{};  // sending without hearing back this long hurries upkeep; 20 s

  static Timing Defaults();

  // This record with the defaults applied as described above.
  Timing Filled() const;
};

// Whether the signed-in account has premium, and whether that is known yet.
struct PremiumStatus {
  bool active = false;
  bool known = false;
};

// What the service gives the controller. What is pointed to must outlive the controller.
struct Options {
  Backend* backend = nullptr;
  platform::Platform* platform = nullptr;
  tunnel::Store* store = nullptr;
  session::KeyStore* keys = nullptr;
  Logger log = {};
  tunnel::Timing timing = {};

  // The clock of every instant the controller reads; the system's when null.
  Clock* now = nullptr;

  // Called on the loop's thread with every state the controller publishes.
  std::function<void(const proto::State&)> publish = {};

  // Called on the loop's thread when the controller has changed the stored settings.
  std::function<void(const proto::Settings&)> settings_changed = {};

  // Unset: not known.
  std::function<PremiumStatus()> premium = {};

  // An index in [0, n), for the random choice of a server; uniform when unset.
  std::function<size_t(size_t n)> pick = {};

  // Shown while idle after start, unless a protection held from before brings its own reason.
  std::optional<proto::Error> start_error = {};

  // Called once, with the first firewall status read, to settle settings that were not confirmed.
  // An error it gives is shown while nothing is wanted or held.
  std::function<std::optional<proto::Error>(const platform::FirewallStatus&)> settle = {};

  // Of the server names published; "en" when empty.
  std::string language = {};

  // Whether an address is this machine's; the platform's when unset.
  std::function<bool(const IpAddr&)> local = {};

  // The VLESS user id; when unset, one is made on first use and kept in memory.
  std::function<Result<secret::String>()> vless_id = {};

  // Starts the proxy engine; unset, "vless" is no candidate and is refused as unsupported.
  tunnel::StartVLESS start_vless = {};

  // How node session clients and WireGuard engines are made; session::NewClient and
  // engine::StartWireGuard when unset. Tests put fakes here.
  std::function<Result<std::shared_ptr<session::Api>>(const session::ClientOptions&)> new_client =
      {};
  std::function<Result<std::unique_ptr<engine::Engine>>(engine::Options)> start_wireguard = {};
};

// The loop's answer to a change of settings: the settings now in force, and what went wrong.
struct SettingsAnswer {
  proto::Settings settings;
  std::optional<proto::Error> error;
};

struct Command;
struct Link;
struct Target;

// Owns the VPN connection: what the user wants, the live link, its retries and the kill switch.
// One thread runs the loop (Run) and alone changes the connection; every other public call is safe
// on any thread, before Run, during it and after it has returned.
class Controller {
 public:
  // Reads the stored settings and starts nothing.
  static std::unique_ptr<Controller> New(Options options);

  explicit Controller(Options options);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // The loop. Restores what was wanted at the last stop, then serves commands until `ctx` ends,
  // and on the way out takes the connection down and leaves the firewall as the settings ask.
  void Run(const Context& ctx);

  // A copy of the state last published.
  proto::State State() const;

  // Set once the first state has been published.
  const Event& Ready() const { return ready_; }

  // Refuses only what this system or this build cannot do; every later failure shows in the
  // published state. An empty id stands for the automatic choice. Does not wait.
  std::optional<proto::Error> Connect(std::string_view server_id, const proto::Protocol& protocol);

  // Drops the wanted connection and releases the protection held. Does not wait.
  void Disconnect();

  // Disconnect, returning once the loop has done it or has stopped.
  void DisconnectNow();

  // Ends the wanted connection for `reason`, which then shows as the state's error; with the kill
  // switch on, the protection stays held. Does nothing when no connection is wanted.
  void End(std::optional<proto::Error> reason);
  void EndNow(std::optional<proto::Error> reason);

  // Merges `patch` into the settings and waits for the loop to put them in force.
  SettingsAnswer ApplySettings(const proto::SettingsPatch& patch);

  // After the machine resumed from sleep. Does not wait for the loop.
  void Wake();

  // Returns once the loop has taken every command posted before, or has stopped.
  void Sync();

 private:
  struct Loop;

  void Post(bool interrupt, std::unique_ptr<Command> command);
  void Finish(std::unique_ptr<Command> command);

  const Options options_;
  const tunnel::Timing timing_;
  const Logger log_;
  Clock& clock_;

  Channel<std::unique_ptr<Command>> commands_;
  Event ready_;
  Event ended_;                       // Run's context has ended
  std::atomic<int32_t> pending_ = 0;  // interrupting commands posted but not handled

  mutable std::mutex mutex_;
  proto::State public_;           // guarded by mutex_
  std::function<void()> cancel_;  // of the running operation; guarded by mutex_

  // What only the loop's thread touches.
  std::unique_ptr<Loop> loop_;
};

}  // namespace brindlex::tunnel
