/*
 * Implements in-memory doubles for the store, the account backend, a node, an engine and the
 * platform, which let a test script the controller's surroundings. Setters prepare answers or
 * failures, the calls consult them under a mutex and record what was asked, and getters hand back
 * copies of the records. Calls that can stall copy their flags under the lock and wait after
 * releasing it, so the test can still change or read the double meanwhile. Tunnels are shared
 * between the controller and the recorder, which keeps them reachable after the controller drops
 * its own handle.
 */
#include "desktop/service/internal/tunnel/testing/fakes.h"

#include <utility>

#include "base/codec.h"
#include "desktop/service/internal/session/grace.h"
#include "desktop/service/internal/store/state.h"

namespace brindlex::tunnel {

store::Intent MemoryStore::Intent() {
  const std::lock_guard lock(mutex_);
  return intent_;
}

// An empty network id gives the default protocol even if one was stored under it. The time is
// ignored, so nothing remembered here expires.
proto::Protocol MemoryStore::LastProtocol(std::string_view network_id, WallTime /*now*/) {
  const std::lock_guard lock(mutex_);
  const auto found = protocols_.find(std::string(network_id));
  return found == protocols_.end() || network_id.empty() ? proto::Protocol() : found->second;
}

std::string MemoryStore::LastServer() {
  const std::lock_guard lock(mutex_);
  return last_server_;
}

Result<> MemoryStore::SetIntent(const store::Intent& intent) {
  const std::lock_guard lock(mutex_);
  // Noted before the failure is checked, so attempted() shows what the controller meant to save
  // while Intent() still gives the last intent that was written. With a failure set, the counter
  // stays as it was too.
  attempted_ = intent;
  if (intent_failure_) return *intent_failure_;
  intent_ = intent;
  ++intents_written_;
  return {};
}

Result<> MemoryStore::SetLastProtocol(std::string_view network_id, const proto::Protocol& protocol,
                                      WallTime /*now*/) {
  const std::lock_guard lock(mutex_);
  protocols_[std::string(network_id)] = protocol;
  return {};
}

Result<> MemoryStore::SetLastServer(const std::string& id) {
  const std::lock_guard lock(mutex_);
  last_server_ = id;
  return {};
}

proto::Settings MemoryStore::Settings() {
  const std::lock_guard lock(mutex_);
  return settings_;
}

Result<proto::Settings> MemoryStore::UpdateSettings(const proto::SettingsPatch& patch) {
  const std::lock_guard lock(mutex_);
  // The merge comes first, so an invalid patch gives its own error even when a failure is set.
  // Either error leaves the settings unchanged.
  ASSIGN_OR_RETURN(const proto::Settings merged, store::Merge(settings_, patch));
  if (settings_failure_) return *settings_failure_;
  settings_ = merged;
  return merged;
}

void MemoryStore::Put(const proto::Settings& settings) {
  const std::lock_guard lock(mutex_);
  settings_ = settings;
}

// Sets both copies, as if the intent had been written earlier, but does not count it as a write.
void MemoryStore::Put(const store::Intent& intent) {
  const std::lock_guard lock(mutex_);
  intent_ = intent;
  attempted_ = intent;
}

store::Intent MemoryStore::attempted() {
  const std::lock_guard lock(mutex_);
  return attempted_;
}

void MemoryStore::FailIntent(std::optional<Error> error) {
  const std::lock_guard lock(mutex_);
  intent_failure_ = std::move(error);
}

void MemoryStore::FailSettings(std::optional<Error> error) {
  const std::lock_guard lock(mutex_);
  settings_failure_ = std::move(error);
}

int MemoryStore::intents_written() {
  const std::lock_guard lock(mutex_);
  return intents_written_;
}

std::map<std::string, proto::Protocol> MemoryStore::protocols() {
  const std::lock_guard lock(mutex_);
  return protocols_;
}

backend::Server TestServer(std::string id, std::vector<std::string> protocols, bool premium) {
  backend::Server server;
  server.nas_identifier = "nas-" + id;
  server.titles = {{"en", "Server " + id}};
  // The id is moved only after the other names were built from it: "a" gives "nas-a" and "Server
  // a".
  server.id = std::move(id);
  server.premium = premium;
  server.country = "NL";
  server.protocols = std::move(protocols);
  return server;
}

FakeBackend::FakeBackend() : servers_{TestServer("a"), TestServer("b")} {}

// Records every request, also one that then fails or stalls. A queued failure is used up before
// stalling is considered, so with one failure queued and stalling on, the first request fails at
// once and the second waits.
Result<backend::ConnectServer> FakeBackend::RequestServer(const Context& ctx,
                                                          const std::string& nas_identifier,
                                                          const proto::Protocol& protocol) {
  bool stall = false;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(nas_identifier + "/" + protocol.String());
    if (clock_) call_times_.push_back(clock_->Now());
    if (!request_failures_.empty()) {
      Error failure = request_failures_.front();
      request_failures_.pop_front();
      return failure;
    }
    stall = stall_;
  }
  // Waits without the lock, since holding it would block every other call to this backend until
  // the context ends.
  if (stall) {
    ctx.Wait();
    return ctx.Err();
  }

  backend::ConnectServer answer;
  answer.nas_identifier = nas_identifier;
  answer.otp = secret::String("one-time");
  answer.ip = "192.0.2.10";
  answer.vpn_protocol.protocol = protocol.String();
  const backend::SessionEndpoint endpoint{.session_url = "https://192.0.2.10/session",
                                          .username = "account-1"};
  const std::lock_guard lock(mutex_);
  // Each grant carries all three endpoints except the omitted one, whatever protocol was asked
  // for. An omission therefore also shows in grants for other protocols.
  if (omitted_ != "wireguard") answer.vpn_protocol.wireguard = endpoint;
  if (omitted_ != "brindlewg") answer.vpn_protocol.brindlewg = endpoint;
  if (omitted_ != "vless") answer.vpn_protocol.vless = endpoint;
  return answer;
}

// A set failure wins over both lists, even when a cached one could answer. Without a refresh the
// cached list is given if there is one, and otherwise the list of SetServers; a refresh does not
// update the cached list.
Result<std::vector<backend::Server>> FakeBackend::Servers(const Context& /*ctx*/, bool refresh) {
  const std::lock_guard lock(mutex_);
  server_calls_.push_back(refresh);
  if (clock_) call_times_.push_back(clock_->Now());
  if (servers_failure_) return *servers_failure_;
  if (!refresh && cached_) return *cached_;
  return servers_;
}

void FakeBackend::SetServers(std::vector<backend::Server> servers) {
  const std::lock_guard lock(mutex_);
  servers_ = std::move(servers);
}

void FakeBackend::SetCached(std::vector<backend::Server> servers) {
  const std::lock_guard lock(mutex_);
  cached_ = std::move(servers);
}

void FakeBackend::FailServers(std::optional<Error> error) {
  const std::lock_guard lock(mutex_);
  servers_failure_ = std::move(error);
}

void FakeBackend::FailRequests(std::vector<Error> errors) {
  const std::lock_guard lock(mutex_);
  // Replaces failures still queued from an earlier call instead of adding to them.
  request_failures_.assign(errors.begin(), errors.end());
}

void FakeBackend::StallRequests(bool stall) {
  const std::lock_guard lock(mutex_);
  stall_ = stall;
}

void FakeBackend::OmitEndpoint(std::string protocol) {
  const std::lock_guard lock(mutex_);
  omitted_ = std::move(protocol);
}

// Call times are recorded only while a clock is set, so they can be fewer than the recorded calls.
// The clock is not owned and must live as long as it is set.
void FakeBackend::SetClock(Clock* clock) {
  const std::lock_guard lock(mutex_);
  clock_ = clock;
}

std::vector<Instant> FakeBackend::call_times() {
  const std::lock_guard lock(mutex_);
  return call_times_;
}

std::vector<bool> FakeBackend::server_calls() {
  const std::lock_guard lock(mutex_);
  return server_calls_;
}

std::vector<std::string> FakeBackend::requests() {
  const std::lock_guard lock(mutex_);
  return requests_;
}

Result<> CountingNode::Logout(const Context& /*ctx*/, const secret::String& /*token*/) {
  const std::lock_guard lock(mutex_);
  ++logouts_;
  return {};
}

void CountingNode::Close() {
  const std::lock_guard lock(mutex_);
  ++closes_;
}

int CountingNode::logins() {
  const std::lock_guard lock(mutex_);
  return logins_;
}

int CountingNode::logouts() {
  const std::lock_guard lock(mutex_);
  return logouts_;
}

int CountingNode::closes() {
  const std::lock_guard lock(mutex_);
  return closes_;
}

// Waits on the context with the grace of one second, not on the caller's own, so the login goes on
// past the caller's cancel. The grace is measured by the given clock, which a test may have to
// advance for the wait to end.
void CountingNode::AnswerInGraceOf(const Context& ctx, Clock& clock) {
  session::GraceContext patient(ctx, clock, 1s);
  patient.Connected();
  patient.context().Wait();
}

session::Session FakeNode::DefaultSession() {
  session::Session session;
  session.session_id = "s-1";
  session.session_token = secret::String("token-1");
  session.expires_at = FromUnixSeconds(4102444800);  // far ahead of any test's calendar
  session.iface.address = "10.64.0.2/32";
  session.iface.dns = {"10.64.0.1"};
  session.iface.mtu = 1380;
  // A key of 32 equal bytes in base64, which gives the 44 characters of a WireGuard public key.
  session.peer.public_key = Base64Encode(ByteVector(32, 7));
  session.peer.endpoint = "192.0.2.10:51820";
  session.peer.allowed_ips = {"0.0.0.0/0"};
  session.peer.persistent_keepalive = 25;
  session.brindlewg = session::Shaping{.jc = 3,
                                       .jmin = 10,
                                       .jmax = 50,
                                       .s1 = 15,
                                       .s2 = 18,
                                       .s3 = 20,
                                       .s4 = 23,
                                       .h1 = "100",
                                       .h2 = "200",
                                       .h3 = "300",
                                       .h4 = "400"};
  return session;
}

// Counts the login first, so failed ones count as well. Queued failures come before the standing
// one, and both before any wait: with one queued and a standing one set, the first login gets the
// queued error and later ones the standing error.
Result<session::Session> FakeNode::Login(const Context& ctx, const secret::String& /*otp*/,
                                         std::string_view /*public_key*/,
                                         const std::optional<session::PQOffer>& /*offer*/) {
  bool stall = false;
  Clock* grace_clock = nullptr;
  {
    const std::lock_guard lock(mutex_);
    ++logins_;
    if (!failures_.empty()) {
      Error failure = failures_.front();
      failures_.pop_front();
      return failure;
    }
    if (always_) return *always_;
    stall = stall_;
    grace_clock = grace_clock_;
  }
  // The grace takes precedence over a stall and ends in a successful answer, while a stalled login
  // returns the error of its context.
  if (grace_clock != nullptr) {
    AnswerInGraceOf(ctx, *grace_clock);
  } else if (stall) {
    ctx.Wait();
    return ctx.Err();
  }
  // The session is read after the wait, so one set during the wait is the one returned.
  const std::lock_guard lock(mutex_);
  return session_;
}

// Fails without counting as a login.
Result<session::VLESSSession> FakeNode::LoginVLESS(const Context& /*ctx*/,
                                                   const secret::String& /*otp*/,
                                                   const secret::String& /*id*/) {
  return Error("no VLESS here");
}

Result<> FakeNode::Keepalive(const Context& /*ctx*/, const secret::String& /*token*/) { return {}; }

void FakeNode::SetSession(session::Session session) {
  const std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

session::Session FakeNode::session() {
  const std::lock_guard lock(mutex_);
  return session_;
}

void FakeNode::FailLogins(std::vector<Error> errors) {
  const std::lock_guard lock(mutex_);
  failures_.assign(errors.begin(), errors.end());
}

// Stays in force for each login until it is cleared with an empty value, unlike the failures of
// FailLogins, which are used up one by one.
void FakeNode::FailAllLogins(std::optional<Error> error) {
  const std::lock_guard lock(mutex_);
  always_ = std::move(error);
}

// A null clock turns this off. It affects logins that start afterwards; one already waiting keeps
// the clock it copied.
void FakeNode::AnswerInGrace(Clock* clock) {
  const std::lock_guard lock(mutex_);
  grace_clock_ = clock;
}

void FakeNode::StallLogins(bool stall) {
  const std::lock_guard lock(mutex_);
  stall_ = stall;
}

void FakeEngine::Close() {
  const std::lock_guard lock(control_->mutex);
  // The destructor calls this too, so the exchange makes sure that an engine counts as closed
  // once. Tests rely on that when they compare the started and closed counts.
  if (std::exchange(closed_, true)) return;
  ++control_->closed;
  if (device_) device_->Close();
}

Result<> FakeEngine::Rebind() {
  const std::lock_guard lock(control_->mutex);
  if (closed_) return Error("engine: closed");
  ++control_->rebinds;
  return {};
}

Result<engine::Stats> FakeEngine::Stats() {
  const std::lock_guard lock(control_->mutex);
  if (closed_) return Error("engine: closed");
  return engine::Stats{
      .last_handshake = !shakes_ || !control_->handshake       ? WallTime()
                        : control_->handshake_at != WallTime() ? control_->handshake_at
                                                               : clock_.WallNow(),
      .rx_bytes = control_->rx_bytes,
      .tx_bytes = control_->tx_bytes,
  };
}

Result<> FakeEngine::Update(const session::TunnelParams& params) {
  const std::lock_guard lock(control_->mutex);
  if (closed_) return Error("engine: closed");
  // A refused update is not recorded, so updates lists only those that were accepted.
  if (control_->update_failure) return *control_->update_failure;
  control_->updates.push_back(params);
  return {};
}

namespace {

// Hands the controller a tunnel that the recorder keeps too.
class SharedTunnel final : public platform::Tunnel {
 public:
  explicit SharedTunnel(std::shared_ptr<platform::Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}

  Result<platform::Health> Check() override { return tunnel_->Check(); }
  // Closes the tunnel for the recorder as well, but the object itself lives on while the recorder
  // holds it.
  void Close() override { tunnel_->Close(); }
  Result<> Configure(const platform::Network& network) override {
    return tunnel_->Configure(network);
  }
  std::shared_ptr<tun::Device> Device() override { return tunnel_->Device(); }
  std::string Name() override { return tunnel_->Name(); }
  Result<> Pin(conn::BindSocketToInterface* bind) override { return tunnel_->Pin(bind); }

  // Gives SetFirewall the tunnel that the platform itself opened, in place of this wrapper.
  const platform::Tunnel* inner() const { return tunnel_.get(); }

 private:
  const std::shared_ptr<platform::Tunnel> tunnel_;
};

}  // namespace

Result<std::unique_ptr<platform::Tunnel>> TunnelRecorder::OpenTunnel(int mtu) {
  ASSIGN_OR_RETURN(std::unique_ptr<platform::Tunnel> tunnel, platform_.OpenTunnel(mtu));
  std::shared_ptr<platform::Tunnel> shared = std::move(tunnel);
  const std::lock_guard lock(mutex_);
  // The cast relies on the wrapped platform opening FakeTunnel objects. The health is set before
  // the controller receives the tunnel, so its first check already sees it.
  if (health_) static_cast<platform::FakeTunnel*>(shared.get())->SetHealth(*health_);
  opened_.push_back(shared);
  return std::make_unique<SharedTunnel>(std::move(shared));
}

Result<> TunnelRecorder::SetFirewall(const firewall::Policy& policy,
                                     const platform::Tunnel* tunnel) {
  // The platform below knows the tunnels it opened, not their wrappers, so a wrapper is replaced
  // by its inner tunnel. A null or unwrapped tunnel goes through as it is.
  const auto* shared = dynamic_cast<const SharedTunnel*>(tunnel);
  RETURN_IF_ERROR(platform_.SetFirewall(policy, shared ? shared->inner() : tunnel));
  const std::lock_guard lock(mutex_);
  // Reached only when the platform accepted the policy, so refused ones are missing from the
  // record.
  applied_.push_back(policy);
  return {};
}

void TunnelRecorder::SetHealthOfNew(platform::Health health) {
  const std::lock_guard lock(mutex_);
  health_ = health;
}

std::vector<firewall::Policy> TunnelRecorder::TakeApplied() {
  const std::lock_guard lock(mutex_);
  // Empties the record as it reads it, so each call gives just the policies since the last one.
  // The random test drops earlier ones this way before each step.
  return std::exchange(applied_, {});
}

// Knows only tunnels from OpenTunnel; those of OpenTunnelWith are passed on without being
// recorded.
platform::FakeTunnel* TunnelRecorder::last() {
  const std::lock_guard lock(mutex_);
  return opened_.empty() ? nullptr : static_cast<platform::FakeTunnel*>(opened_.back().get());
}

}  // namespace brindlex::tunnel
