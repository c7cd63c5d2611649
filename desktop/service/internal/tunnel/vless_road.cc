// The VLESS road: the proxy engine in place of the WireGuard engine, proven by probes through it
// and kept by keepalives and renewal logins at the node. On the loop's thread, except for what
// runs beside it.

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "build_settings.h"
#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/session/keys.h"
#include "desktop/service/internal/tunnel/loop.h"
#include "desktop/service/internal/vless/config.h"

namespace brindlex::tunnel {
namespace {

// The engine's inbound, the platform's tunnel, the adapter's network settings and the link's
// parameters all take this value, so that they agree on the packet size.
constexpr int kMTU = 1500;

// A session that expired this long ago without an answer from the node ends the link.
constexpr Duration kGrace = 5min;

// Used when the node's answer gives zero or a negative number of seconds. Renewed still raises it
// if it is shorter than two check periods.
constexpr Duration kDefaultKeepalive = 200s;

Error Refusal(proto::Error error) { return error.ToError(); }

std::optional<session::Kind> KindOf(const Error& error) { return session::KindOf(error); }

// Whether the node has forgotten the session, so that only a new login helps.
bool SessionGone(const Error& error) {
  // An error of no known kind leaves this empty, which equals neither kind below, so the session
  // is taken as still there. A node error counts with status 404 alone; another status is left to
  // Unanswered.
  const std::optional<session::Kind> kind = KindOf(error);
  if (kind == session::Kind::kLoginRejected) return true;
  const auto* node = error.As<session::NodeError>();
  return kind == session::Kind::kNodeError && node != nullptr && node->status == 404;
}

// What the running engine was started with; the fields that it does not hold are left out.
bool SameOutbound(const session::VLESSOutbound& a, const session::VLESSOutbound& b) {
  // These values went into the engine's configuration document at its start, and
  // ProxyEngine::Update applies nothing to a running engine. A difference here therefore makes the
  // callers give the link up.
  return a.id == b.id && a.public_key == b.public_key && a.server_name == b.server_name &&
         a.port == b.port && a.flow == b.flow && a.fingerprint == b.fingerprint &&
         a.address == b.address;
}

// The node's address for the engine: the host when there is one, else the outbound's address.
Result<AddrPort> VLESSNode(const std::string& host, const session::VLESSOutbound& outbound) {
  const Result<IpAddr> addr = IpAddr::Parse(host.empty() ? outbound.address : host);
  // The port is checked before it is narrowed to 16 bits: 65979 would otherwise turn into 443
  // without a word. An address with a zone is refused as well.
  if (!addr || !addr->zone().empty() || outbound.port < 1 || outbound.port > 65535) {
    return Refusal({"server_unavailable", "the node's address cannot be used"});
  }
  // Unmap turns an IPv4 address written in its IPv6-mapped form into plain IPv4, so the firewall
  // entry, the local check and the engine's configuration get the same form.
  return AddrPort{.addr = addr->Unmap(), .port = static_cast<uint16_t>(outbound.port)};
}

// The tunnel on this road is the engine's adapter, whatever the node says.
session::TunnelParams FixedParams(const AddrPort& node) {
  return {
      .addresses = {vless::kAdapterAddresses.begin(), vless::kAdapterAddresses.end()},
      .dns = {vless::kDNSServers.begin(), vless::kDNSServers.end()},
      .mtu = kMTU,
      .endpoint = node,
      .allowed_ips = {vless::kAdapterRoutes.begin(), vless::kAdapterRoutes.end()},
  };
}

// One probe of the first probe address, as the upkeep makes it beside the loop.
Result<Duration> ProbeFirst(VLESSEngine& engine, const Context& ctx, Clock& clock, Duration limit) {
  const std::vector<std::string> urls = ProbeURLs();
  // Handed on as an error, so Probed counts an empty list as a failed probe like one that got no
  // answer.
  if (urls.empty()) return Error("tunnel: no probe address");
  const CancelContext bounded = WithTimeout(ctx, clock, limit);
  return engine.Probe(bounded, urls.front());
}

}  // namespace

std::vector<std::string> ProbeURLs() {
  std::vector<std::string> urls;
  for (const std::string_view host : Split(build_settings::kProbeHosts, ",")) {
    // Blank entries are dropped after trimming, so a list such as "a, ,b" gives two URLs, in the
    // order of the list. The order matters, since ProbeFirst takes the front one.
    const std::string_view name = TrimSpace(host);
    if (!name.empty()) urls.push_back("http://" + std::string(name) + "/generate_204");
  }
  return urls;
}

void ProxyEngine::Close() {
  {
    const std::lock_guard lock(mutex_);
    // The exchange under the lock lets one caller through, and a second returns at once. The lock
    // is given up before the engine is closed, so Proved and SetProved do not wait for it to stop.
    if (std::exchange(closed_, true)) return;
  }
  engine_->Close();
  // There is no device yet when opening the tunnel failed after the engine had started.
  if (device_) device_->Close();
}

// Before SetRepin has been called there is nothing to pin again, and that counts as success.
Result<> ProxyEngine::Rebind() { return repin_ ? repin_() : Result<>(); }

Result<engine::Stats> ProxyEngine::Stats() {
  // This engine reports byte counts alone, so the time of the last proof, from an answered probe
  // or received traffic, is given as the last handshake.
  const tunnel::Traffic traffic = engine_->Traffic();
  return engine::Stats{
      .last_handshake = Proved(), .rx_bytes = traffic.rx_bytes, .tx_bytes = traffic.tx_bytes};
}

// Accepts and ignores the parameters: on this road they come from FixedParams, and changed
// outbound settings end the link instead.
Result<> ProxyEngine::Update(const session::TunnelParams& /*params*/) { return {}; }

// Written without the lock, as is the repin function, so both are to be set before another thread
// can use the adapter. EstablishVLESS does it before the adapter goes into the link.
void ProxyEngine::SetDevice(std::shared_ptr<tun::Device> device) { device_ = std::move(device); }

void ProxyEngine::SetRepin(std::function<Result<>()> repin) { repin_ = std::move(repin); }

void ProxyEngine::SetProved(WallTime proved) {
  const std::lock_guard lock(mutex_);
  proved_ = proved;
}

WallTime ProxyEngine::Proved() {
  const std::lock_guard lock(mutex_);
  return proved_;
}

Result<secret::String> Controller::Loop::VLESSID() {
  // A supplier in the options wins and is asked on each call. Otherwise an ID is made at the first
  // need and kept, so later calls give the same one.
  if (o().vless_id) return o().vless_id();
  if (vless_id.empty()) vless_id = session::NewVLESSID();
  return vless_id;
}

// The order is login, tunnel, proof. The login comes first because its answer holds the outbound
// settings that the engine is started with, and the link is returned only after a probe has come
// back. Every failure after `made` exists leaves through `fail`.
Result<std::unique_ptr<Link>> Controller::Loop::EstablishVLESS(const Context& ctx,
                                                               Duration /*wait*/,
                                                               const backend::Server& server) {
  auto made = std::make_unique<Link>();
  made->id = next_link_id++;
  made->server = server;
  made->protocol = proto::kProtocolVless;
  made->vless = std::make_unique<VLESSLink>();
  VLESSLink& road = *made->vless;
  making = made.get();
  // Whatever fails below closes what was built, telling the node only if it let us log in.
  auto fail = [&](Error error) -> Result<std::unique_ptr<Link>> {
    // Cleared before the link is handed to CloseLink, so that `making` does not point at a link
    // being destroyed. `made` is empty afterwards, so a caller has to return right after `fail`.
    making = nullptr;
    CloseLink(std::move(made), /*logout=*/true);
    return error;
  };

  Result<secret::String> id = VLESSID();
  if (!id) return fail(id.error());
  road.id = *std::move(id);

  const Result<backend::ConnectServer> answer = RequestServer(ctx, proto::kProtocolVless, server);
  if (!answer) return fail(answer.error());
  log().Debug("tunnel: the backend answered", "protocol", proto::kProtocolVless);
  const std::optional<backend::SessionEndpoint> endpoint =
      answer->Endpoint(proto::kProtocolVless.String());
  if (!endpoint) {
    return fail(Refusal({"server_unavailable", "the backend sent no session endpoint for vless"}));
  }

  made->host = endpoint->host.empty() ? answer->ip : endpoint->host;
  Result<std::shared_ptr<session::Api>> client = NewClient(*answer, *endpoint);
  if (!client) return fail(client.error());
  made->client = *client;
  made->api = ApiEndpoint(*made->client);
  if (const Result<> enforced = Enforce(); !enforced) {
    return fail(Refusal(KillSwitchFailed(enforced.error())));
  }

  road.otp = answer->otp;
  // Shared with the login's task, which may outlive this attempt.
  auto outcome = std::make_shared<Result<session::VLESSSession>>();
  const bool waited = LogIn(ctx, *made,
                            [outcome, client = made->client, otp = road.otp,
                             id = road.id](const Context& limit) -> EndSession {
                              *outcome = client->LoginVLESS(limit, otp, id);
                              // A failed login leaves no session to end, hence null. One that went
                              // through hands back how to end it by its token.
                              if (!*outcome) return nullptr;
                              return EndingOf(client, (*outcome)->session_token);
                            });
  Progress();
  // When the wait was cut short, the task may still be writing `outcome`, so it must not be read
  // here.
  if (!waited) return fail(ctx.Err());
  const Result<session::VLESSSession> login = std::move(*outcome);
  if (!login) return fail(login.error());
  // Set before the context is checked below, so that a cancellation from here on also ends the
  // session at the node.
  made->logged_in = true;
  Renewed(*made, WallNow(), *login);
  if (ctx.Done()) return fail(ctx.Err());
  log().Debug("tunnel: logged in on the node");

  const Result<AddrPort> node = VLESSNode(made->host, login->vless);
  if (!node) return fail(node.error());
  made->params = FixedParams(*node);
  made->data = {{.proto = firewall::Proto::kTCP, .addr = *node}};
  // Enforced a second time, because the node's data address is known only from the login's answer;
  // the first pass had just the API endpoint.
  if (const Result<> enforced = Enforce(); !enforced) {
    return fail(Refusal(KillSwitchFailed(enforced.error())));
  }

  const bool local = o().local ? o().local(node->addr) : o().platform->Local(node->addr);
  http::SocketControl control;
  if (!local) {
    platform::Platform* platform = o().platform;
    // Binds the engine's sockets outside the tunnel, so that its connection to the node does not
    // run back into its own adapter. For a local node `control` stays null. The platform is held
    // by a bare pointer and has to outlive the engine.
    control = [platform](std::string_view network, std::string_view address,
                         http::NativeSocket socket) {
      return platform->BindOutside(network, address, socket);
    };
  }

  // The engine makes the adapter itself, so it is started from inside the platform's call.
  std::unique_ptr<ProxyEngine> adapter;
  const session::VLESSOutbound& outbound = login->vless;
  const std::string node_address = node->addr.String();
  Result<std::unique_ptr<platform::Tunnel>> tunnel =
      o().platform->OpenTunnelWith(kMTU, [&](std::string_view name) -> Result<> {
        ASSIGN_OR_RETURN(
            std::string document,
            vless::Config(node_address, vless::Inbound{.name = std::string(name), .mtu = kMTU},
                          outbound));
        ASSIGN_OR_RETURN(std::unique_ptr<VLESSEngine> engine,
                         o().start_vless(std::move(document), control));
        // Kept outside the callback, so that the engine can still be closed if the platform fails
        // after this point.
        adapter = std::make_unique<ProxyEngine>(std::move(engine));
        return {};
      });
  if (!tunnel) {
    // The adapter is not in the link yet, so CloseLink, called by `fail`, would not reach it.
    if (adapter) adapter->Close();
    return fail(tunnel.error());
  }
  made->tunnel = *std::move(tunnel);
  platform::Tunnel* opened = made->tunnel.get();
  adapter->SetDevice(opened->Device());
  // The tunnel is borrowed, not owned: the link holds both it and the adapter, and Rebind may be
  // used only while that tunnel lives.
  adapter->SetRepin([opened] { return opened->Pin(nullptr); });
  // A plain pointer taken before the move below; `made->engine` is the owner.
  road.adapter = adapter.get();
  made->engine = std::move(adapter);
  log().Debug("tunnel: the engine is up");

  const platform::Network network{.addresses = made->params.addresses,
                                  .routes = made->params.allowed_ips,
                                  .dns = made->params.dns,
                                  .mtu = kMTU};
  if (const Result<> configured = made->tunnel->Configure(network); !configured) {
    return fail(configured.error());
  }
  if (const Result<> configured = Configured(*made); !configured) return fail(configured.error());
  // Up to here nothing has shown that the node carries traffic; a started engine and a login do
  // not prove it.
  if (const Result<> proved = Probe(ctx, *road.adapter); !proved) return fail(proved.error());

  // Read after the probe, so that its bytes are not taken for new traffic at the first
  // InDoubtVLESS.
  const tunnel::Traffic traffic = road.adapter->vless().Traffic();
  road.rx = traffic.rx_bytes;
  road.tx = traffic.tx_bytes;
  making = nullptr;
  return made;
}

// Tries the addresses in turn until one answers. Each has a time limit of its own, so three silent
// hosts take up to three handshake limits.
Result<> Controller::Loop::Probe(const Context& ctx, ProxyEngine& adapter) {
  for (const std::string& url : ProbeURLs()) {
    Result<Duration> answered;
    {
      const CancelContext limit = WithTimeout(ctx, c.clock_, t().handshake);
      answered = adapter.vless().Probe(limit, url);
    }
    if (answered) {
      adapter.SetProved(WallNow());
      return {};
    }
    // This asks the caller's context, not the limit above: a probe that merely ran out of time
    // moves on to the next address.
    if (ctx.Done()) return ctx.Err();
    log().Debug("tunnel: nothing came back through the node", "error", answered.error());
  }
  return Refusal({"handshake_timeout", "the node did not let the connection through"});
}

// Takes over a fresh session after a first login, a renewal or a replacement. It overwrites the
// old outbound settings, so a caller that compares them copies them first.
void Controller::Loop::Renewed(Link& renewed, WallTime when, const session::VLESSSession& answer) {
  VLESSLink& road = *renewed.vless;
  road.session = answer;
  const Duration asked = answer.keepalive_seconds > 0
                             ? Duration(std::chrono::seconds(answer.keepalive_seconds))
                             : kDefaultKeepalive;
  // MaintainVLESS sends one check period early, so two periods here keep at least one between
  // keepalives. With a check of 10 s, a node asking for 5 s gets 20 s.
  road.keep_every = std::max(asked, 2 * t().check);
  // `when` is a time of the calendar; the keepalives are timed on the loop's clock.
  road.last_keepalive = Now() - (WallNow() - when);
  road.failures = 0;
  renewed.expires_at = answer.expires_at;
  renewed.renew_at = session::RenewalAt(answer.expires_at, when);
}

bool Controller::Loop::InDoubtVLESS(Instant /*now*/) {
  VLESSLink& road = *link->vless;
  const tunnel::Traffic traffic = road.adapter->vless().Traffic();
  // Received bytes prove the link. Sent bytes with none received cast doubt: rx 100 to 100 with tx
  // 50 to 80 sets the flag, and rx 140 at the next check clears it. If neither moved, the flag
  // stays as it was.
  if (traffic.rx_bytes != road.rx) {
    road.adapter->SetProved(WallNow());
    road.failures = 0;
    road.unanswered = false;
  } else if (traffic.tx_bytes != road.tx) {
    road.unanswered = true;
  }
  road.rx = traffic.rx_bytes;
  road.tx = traffic.tx_bytes;
  // An idle link comes into doubt too, once its last proof is as old as the keepalive interval.
  return road.unanswered || WallNow() - road.adapter->Proved() >= road.keep_every;
}

void Controller::Loop::MaintainVLESS(bool doubt) {
  const Instant now = Now();
  VLESSLink& road = *link->vless;
  // While `prove_by` is set, ProveVLESS has already sent a probe, so no second one is started.
  const bool probe = doubt && link->prove_by == Instant();
  const bool keepalive =
      WallNow() < link->renew_at && now - road.last_keepalive >= road.keep_every - t().check;
  if (!probe && !keepalive) {
    if (WallNow() >= link->renew_at) RenewVLESS();
    return;
  }

  // What the task needs is copied here, on the loop's thread, because the loop may change the link
  // meanwhile. The function that the task returns runs on the loop again and may use `link`.
  VLESSEngine* engine = &road.adapter->vless();
  const std::shared_ptr<session::Api> client = link->client;
  const secret::String token = road.session.session_token;
  Clock* clock = &c.clock_;
  const Duration handshake = t().handshake;
  Beside([=, this](const Context& ctx) -> std::function<void()> {
    std::optional<Result<Duration>> probed;
    if (probe) probed = ProbeFirst(*engine, ctx, *clock, handshake);
    std::optional<Result<>> kept;
    if (keepalive) kept = client->Keepalive(ctx, token);
    return [this, probed = std::move(probed), kept = std::move(kept), now] {
      // False means that the link was given up, so nothing of it may be touched after this.
      if (probed && !Probed(*probed)) return;
      if (WallNow() >= link->renew_at) return RenewVLESS();
      if (!kept) return;
      if (*kept) {
        // Counted from when the keepalive was decided on, so a slow answer does not delay the next
        // one.
        link->vless->last_keepalive = now;
        return;
      }
      if (SessionGone(kept->error())) {
        log().Info("tunnel: the node lost the session");
        return RenewVLESS();
      }
      log().Warn("tunnel: keepalive failed", "error", kept->error());
      Unanswered(kept->error());
    };
  });
}

void Controller::Loop::RenewVLESS() {
  const std::shared_ptr<session::Api> client = link->client;
  const secret::String otp = link->vless->otp;
  const secret::String id = link->vless->id;
  // Taken before the login is sent, so the time it takes counts against the new session's
  // keepalive and renewal times.
  const WallTime when = WallNow();
  auto outcome = std::make_shared<Result<session::VLESSSession>>();
  const std::shared_ptr<NodeLogin> renewal =
      LinkLogin(link->api, client, std::nullopt,
                [outcome, client, otp, id](const Context& ctx) -> EndSession {
                  *outcome = client->LoginVLESS(ctx, otp, id);
                  if (!*outcome) return nullptr;
                  return EndingOf(client, (*outcome)->session_token);
                });
  Beside([=, this](const Context& ctx) -> std::function<void()> {
    // Without a finished login `outcome` is left alone, and nothing is run on the loop.
    if (!renewal->Wait(ctx)) return nullptr;
    Result<session::VLESSSession> login = std::move(*outcome);
    return [this, login = std::move(login), when] {
      if (!login) {
        const std::optional<session::Kind> kind = KindOf(login.error());
        // Trying again would not help against these two, so the link is replaced. Other failures
        // leave the present session in use, and Unanswered decides how long.
        if (kind == session::Kind::kLoginRejected ||
            kind == session::Kind::kCertificateNotTrusted) {
          return Replace(Classify(login.error()));
        }
        log().Warn("tunnel: the session was not renewed", "error", login.error());
        return Unanswered(login.error());
      }
      // Copied before Renewed overwrites it; otherwise the new settings would be compared with
      // themselves.
      const session::VLESSOutbound before = link->vless->session.vless;
      Renewed(*link, when, *login);
      if (!SameOutbound(before, login->vless)) {
        Lost({"server_unavailable", "the node changed its settings"}, /*logout=*/true);
      }
    };
  });
}

void Controller::Loop::Unanswered(const Error& error) {
  const std::optional<session::Kind> kind = KindOf(error);
  // Other errors say something other than silence, so they go straight to the expiry check without
  // a probe.
  if (kind != session::Kind::kTimedOut && kind != session::Kind::kNodeNotReached) {
    return Expiring();
  }
  // The node's API may be out of reach while the tunnel still carries traffic.
  VLESSEngine* engine = &link->vless->adapter->vless();
  Clock* clock = &c.clock_;
  const Duration handshake = t().handshake;
  Beside([=, this](const Context& ctx) -> std::function<void()> {
    Result<Duration> probed = ProbeFirst(*engine, ctx, *clock, handshake);
    return [this, probed = std::move(probed)] {
      // Probed also gives true for a failure that is still tolerated, so the expiry is checked
      // then too. After false the link is already lost.
      if (Probed(probed)) Expiring();
    };
  });
}

void Controller::Loop::Expiring() {
  // A session that expired 4 minutes ago keeps the link, one that expired 6 minutes ago ends it.
  // Before the expiry the difference is negative and nothing happens.
  if (WallNow() - link->expires_at > kGrace) {
    Lost({"server_unavailable", "the node stopped answering"}, /*logout=*/true);
  }
}

void Controller::Loop::ProveVLESS() {
  link->prove_by = Now() + t().prove;
  // Wipes the old proof, so that what the link showed before does not count for the new session.
  link->vless->adapter->SetProved({});
  VLESSEngine* engine = &link->vless->adapter->vless();
  Clock* clock = &c.clock_;
  const Duration handshake = t().handshake;
  Beside([=, this](const Context& ctx) -> std::function<void()> {
    Result<Duration> probed = ProbeFirst(*engine, ctx, *clock, handshake);
    return [this, probed = std::move(probed)] { Probed(probed); };
  });
}

// Takes in a probe's result on the loop and tells whether the link still stands. Failures add up
// until a probe answers, traffic is received or a login succeeds.
bool Controller::Loop::Probed(const Result<Duration>& probe) {
  VLESSLink& road = *link->vless;
  if (probe) {
    road.adapter->SetProved(WallNow());
    road.failures = 0;
    road.unanswered = false;
    return true;
  }
  ++road.failures;
  log().Warn("tunnel: nothing came back through the node", "failures", road.failures);
  // With a limit of 3, the first and second failures in a row are tolerated and the third ends the
  // link.
  if (road.failures < t().max_recoveries) return true;
  Lost({"server_unavailable", "the node lets nothing through"}, /*logout=*/true);
  return false;
}

// Moves the running link to a new session without restarting its engine: it logs in beside the old
// session with the same ID and the new answer's otp, and changes the link only once that
// succeeded.
void Controller::Loop::AdmitVLESS(const std::shared_ptr<session::Api>& client,
                                  const backend::ConnectServer& answer,
                                  const backend::SessionEndpoint& /*endpoint*/,
                                  const std::string& host, WallTime when) {
  const secret::String otp = answer.otp;
  const secret::String id = link->vless->id;
  auto outcome = std::make_shared<Result<session::VLESSSession>>();
  const std::shared_ptr<NodeLogin> replacement =
      LinkLogin(link->candidates, client, t().step,
                [outcome, client, otp, id](const Context& ctx) -> EndSession {
                  *outcome = client->LoginVLESS(ctx, otp, id);
                  if (!*outcome) return nullptr;
                  return EndingOf(client, (*outcome)->session_token);
                });
  Beside([=, this](const Context& ctx) -> std::function<void()> {
    if (!replacement->Wait(ctx)) return nullptr;
    Result<session::VLESSSession> login = std::move(*outcome);
    return [=, this, login = std::move(login)] {
      if (!login) return NotReplaced(client, Classify(login.error()));
      const session::VLESSOutbound before = link->vless->session.vless;
      // Up to here the link keeps its old client, session and otp, so a failed login leaves them
      // as they were.
      Commit(client, host);
      link->logged_in = true;
      link->vless->otp = otp;
      Renewed(*link, when, *login);
      if (!SameOutbound(before, login->vless)) {
        // The running engine holds the old settings.
        return Lost({"server_unavailable", "the node changed its settings"}, /*logout=*/true);
      }
      // The login shows that the node's API answers, not that the tunnel carries traffic under the
      // new session.
      ProveVLESS();
    };
  });
}

}  // namespace brindlex::tunnel
