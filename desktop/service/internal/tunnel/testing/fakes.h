#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/service/internal/backend/records.h"
#include "desktop/service/internal/engine/engine.h"
#include "desktop/service/internal/engine/wireguard.h"
#include "desktop/service/internal/platform/testing/fake_platform.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/session/api.h"
#include "desktop/service/internal/tunnel/controller.h"
#include "desktop/service/internal/tunnel/store.h"

// Stand-ins for what the controller drives, each recording what it was asked and failing where
// the test says. All are safe on any thread and never wait except on a context.
namespace brindlex::tunnel {

// The settings, intent and memories of the service, in memory.
class MemoryStore final : public Store {
 public:
  store::Intent Intent() override;
  proto::Protocol LastProtocol(std::string_view network_id, WallTime now) override;
  std::string LastServer() override;
  Result<> SetIntent(const store::Intent& intent) override;
  Result<> SetLastProtocol(std::string_view network_id, const proto::Protocol& protocol,
                           WallTime now) override;
  Result<> SetLastServer(const std::string& id) override;
  proto::Settings Settings() override;
  Result<proto::Settings> UpdateSettings(const proto::SettingsPatch& patch) override;

  void Put(const proto::Settings& settings);
  void Put(const store::Intent& intent);
  void FailIntent(std::optional<Error> error);
  void FailSettings(std::optional<Error> error);
  int intents_written();
  // The last intent the controller tried to write, whether or not that worked.
  store::Intent attempted();
  std::map<std::string, proto::Protocol> protocols();

 private:
  std::mutex mutex_;
  proto::Settings settings_{proto::kProtocolAuto, proto::kKillSwitchOff};
  store::Intent intent_;
  store::Intent attempted_;
  std::string last_server_;
  std::map<std::string, proto::Protocol> protocols_;
  std::optional<Error> intent_failure_;
  std::optional<Error> settings_failure_;
  int intents_written_ = 0;
};

// The account API's servers and grants. Everything is at 192.0.2.0/24: a node's session API at
// .10:443 and its tunnel at .10:51820.
class FakeBackend final : public Backend {
 public:
  FakeBackend();

  Result<backend::ConnectServer> RequestServer(const Context& ctx,
                                               const std::string& nas_identifier,
                                               const proto::Protocol& protocol) override;
  Result<std::vector<backend::Server>> Servers(const Context& ctx, bool refresh) override;

  void SetServers(std::vector<backend::Server> servers);
  // The cached list; a refresh gives the one of SetServers.
  void SetCached(std::vector<backend::Server> servers);
  void FailServers(std::optional<Error> error);
  // Each request takes the next of these failures, if any.
  void FailRequests(std::vector<Error> errors);
  // Requests wait for their context to end.
  void StallRequests(bool stall);
  // Requests for this protocol give a grant without its session endpoint.
  void OmitEndpoint(std::string protocol);

  // Of the calls to Servers and RequestServer.
  void SetClock(Clock* clock);
  std::vector<Instant> call_times();

  std::vector<bool> server_calls();  // the refresh flag of each
  std::vector<std::string> requests();

 private:
  std::mutex mutex_;
  std::vector<backend::Server> servers_;
  std::optional<std::vector<backend::Server>> cached_;
  std::optional<Error> servers_failure_;
  std::deque<Error> request_failures_;
  bool stall_ = false;
  std::string omitted_;
  std::vector<bool> server_calls_;
  std::vector<std::string> requests_;
  Clock* clock_ = nullptr;
  std::vector<Instant> call_times_;
};

// A server of the list offering `protocols`.
backend::Server TestServer(std::string id, std::vector<std::string> protocols = {"wireguard"},
                           bool premium = false);

// What the fake nodes share: their API's address, and the logins, logouts and closes of kept
// connections that they count.
class CountingNode : public session::Api {
 public:
  std::string Target() const override { return "192.0.2.10:443"; }
  Result<> Logout(const Context& ctx, const secret::String& token) override;
  void Close() override;

  int logins();
  int logouts();
  int closes();  // of the kept connections

 protected:
  // Waits until the caller of a login gives up and the client's grace of a second is over, as a
  // node does whose answer is on its way when the client cancels.
  static void AnswerInGraceOf(const Context& ctx, Clock& clock);

  std::mutex mutex_;
  int logins_ = 0;  // guarded by mutex_

 private:
  int logouts_ = 0;
  int closes_ = 0;
};

// A node's session API.
class FakeNode final : public CountingNode {
 public:
  Result<session::Session> Login(const Context& ctx, const secret::String& otp,
                                 std::string_view public_key,
                                 const std::optional<session::PQOffer>& offer) override;
  Result<session::VLESSSession> LoginVLESS(const Context& ctx, const secret::String& otp,
                                           const secret::String& id) override;
  Result<> Keepalive(const Context& ctx, const secret::String& token) override;

  // What the next logins answer; by default a session of one hour at `now`.
  void SetSession(session::Session session);
  session::Session session();
  void FailLogins(std::vector<Error> errors);
  void FailAllLogins(std::optional<Error> error);
  void StallLogins(bool stall);
  // Logins wait until their caller gives up and then answer at the end of the client's grace, as
  // a node does whose answer is on its way when the client cancels.
  void AnswerInGrace(Clock* clock);

 private:
  session::Session session_ = DefaultSession();
  std::deque<Error> failures_;
  std::optional<Error> always_;
  bool stall_ = false;
  Clock* grace_clock_ = nullptr;

  static session::Session DefaultSession();
};

// What a FakeEngine shows, set by the test.
struct EngineControl {
  std::mutex mutex;
  bool handshake = true;        // Stats shows a handshake
  std::deque<bool> handshakes;  // for each engine started, whether it ever shows one; else true
  WallTime handshake_at{};      // the time shown for the last handshake; now when unset
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::optional<Error> start_failure;
  std::optional<Error> update_failure;
  int started = 0;
  int closed = 0;
  int rebinds = 0;
  int pinned = 0;
  std::vector<session::TunnelParams> updates;
};

// An engine whose figures the test sets through the control.
class FakeEngine final : public engine::Engine {
 public:
  FakeEngine(std::shared_ptr<EngineControl> control, Clock& clock,
             std::shared_ptr<tun::Device> device, bool shakes)
      : control_(std::move(control)), clock_(clock), device_(std::move(device)), shakes_(shakes) {}
  ~FakeEngine() override { Close(); }

  void Close() override;
  Result<> Rebind() override;
  Result<engine::Stats> Stats() override;
  Result<> Update(const session::TunnelParams& params) override;

 private:
  const std::shared_ptr<EngineControl> control_;
  Clock& clock_;
  const std::shared_ptr<tun::Device> device_;
  const bool shakes_;
  bool closed_ = false;  // guarded by the control's mutex
};

// A platform that remembers the tunnels it opens, so that a test can reach the current one.
class TunnelRecorder final : public platform::Platform {
 public:
  explicit TunnelRecorder(platform::FakePlatform& platform) : platform_(platform) {}

  Result<> BindOutside(std::string_view network, std::string_view address,
                       http::NativeSocket socket) override {
    return platform_.BindOutside(network, address, socket);
  }
  Notifier& Changes() override { return platform_.Changes(); }
  void Close() override { platform_.Close(); }
  Result<http::Socket> DialOutside(const Context& ctx, std::string_view network,
                                   std::string_view address) override {
    return platform_.DialOutside(ctx, network, address);
  }
  Result<platform::FirewallStatus> FirewallStatus() override { return platform_.FirewallStatus(); }
  bool Local(const IpAddr& addr) override { return platform_.Local(addr); }
  std::string NetworkID() override { return platform_.NetworkID(); }
  Result<std::unique_ptr<platform::Tunnel>> OpenTunnel(int mtu) override;
  Result<std::unique_ptr<platform::Tunnel>> OpenTunnelWith(int mtu,
                                                           const CreateAdapter& create) override {
    return platform_.OpenTunnelWith(mtu, create);
  }
  Result<> SetFirewall(const firewall::Policy& policy, const platform::Tunnel* tunnel) override;
  bool Supported() override { return platform_.Supported(); }

  // The last tunnel opened, which may be closed; null before the first. The recorder keeps every
  // tunnel it opened alive, also after the controller let go of it.
  platform::FakeTunnel* last();

  // The health that tunnels opened from now on report at first.
  void SetHealthOfNew(platform::Health health);

  // Every policy put in force, in order.
  std::vector<firewall::Policy> TakeApplied();

 private:
  platform::FakePlatform& platform_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<platform::Tunnel>> opened_;
  std::optional<platform::Health> health_;
  std::vector<firewall::Policy> applied_;
};

}  // namespace brindlex::tunnel
