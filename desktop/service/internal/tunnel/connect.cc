// The connect road: from the wanted target to a working tunnel, on the loop's thread.

#include <algorithm>
#include <memory>
#include <utility>

#include "base/http/dialer.h"
#include "desktop/service/internal/session/client.h"
#include "desktop/service/internal/tunnel/choice.h"
#include "desktop/service/internal/tunnel/loop.h"

namespace brindlex::tunnel {

bool RoutesAll(const session::TunnelParams& params) {
  return std::ranges::any_of(params.allowed_ips, [](const Prefix& prefix) {
    return prefix.addr().Is4() && prefix.bits() == 0;
  });
}

bool HasIPv6(const std::vector<Prefix>& addresses) {
  return std::ranges::any_of(addresses, [](const Prefix& prefix) {
    return !prefix.addr().Is4() && !prefix.addr().Is4In6();
  });
}

// A target that is not an address with a port, such as a host name, gives no endpoint.
std::vector<firewall::Endpoint> ApiEndpoint(const session::Api& client) {
  const Result<AddrPort> target = AddrPort::Parse(client.Target());
  if (!target) return {};
  return {{.proto = firewall::Proto::kTCP, .addr = *target}};
}

namespace {

// Keeps the record inside the error, where Classify finds it and returns it unchanged.
Error Refusal(proto::Error error) { return error.ToError(); }

}  // namespace

proto::Error Controller::Loop::Classify(const Error& error) const {
  return tunnel::Classify(error);
}

// Runs one whole attempt: it brings the kill switch into force, finds the server, puts its
// protocols in order and tries them until one link becomes current. Failures end in Failed, which
// decides between a later retry and giving up.
void Controller::Loop::Connect() {
  if (!want) return;
  // A copy, because Failed is handed this target and may reset `want` while holding the reference.
  const Target target = *want;
  retry_at = {};
  // Read before the phase is overwritten below. A kept target that was reconnecting goes on
  // showing that instead of "connecting".
  const bool again = target.keep && c.State().phase == proto::kPhaseReconnecting;
  SetState([again](proto::State& state) {
    state.phase = again ? proto::kPhaseReconnecting : proto::kPhaseConnecting;
    state.connected_at.reset();
    state.public_ip.reset();
    state.stats = {};
  });

  const Operation operation(*this);
  const Context& ctx = operation.ctx();
  // Comes before the backend is asked for anything, so the attempt does not start without the
  // rules in force.
  if (const Result<> enforced = Enforce(); !enforced) {
    return Failed(ctx, target, KillSwitchFailed(enforced.error()));
  }

  const PremiumStatus premium = o().premium ? o().premium() : PremiumStatus{true, false};
  const std::string last = o().store->LastServer();
  // With the status known, premium servers pass if it is active. While it is unknown, a premium
  // server passes only if it was the last one used.
  const ServerFilter filter = [premium, last](const backend::Server& server) {
    if (premium.known) return premium.active || !server.premium;
    return !server.premium || server.id == last;
  };

  const Result<backend::Server> found = FindServer(ctx, target.server_id, last, filter);
  if (!found) return Failed(ctx, target, Classify(found.error()));
  const backend::Server& server = *found;
  // Needed in spite of the filter: an explicit id skips it, and PickServer drops it when no server
  // passes. With the status unknown the attempt goes on.
  if (server.premium && premium.known && !premium.active) {
    return Failed(ctx, target, {"premium_required", "this server needs a premium plan"});
  }

  const proto::Protocol asked =
      target.protocol.empty() ? o().store->Settings().protocol : target.protocol;
  std::vector<proto::Protocol> candidates = Protocols(asked, server, Engines());
  if (candidates.empty()) {
    return Failed(ctx, target,
                  {"server_unavailable", "the server has no protocol this build runs"});
  }
  std::string network;
  // The network is looked up only when there is a choice to make, and the same condition guards
  // the remembering below, so `network` is set whenever it is used.
  if (candidates.size() >= 2) {
    network = o().platform->NetworkID();
    const proto::Protocol remembered = o().store->LastProtocol(network, WallNow());
    if (const auto at = std::ranges::find(candidates, remembered); at != candidates.end()) {
      // Moves the remembered protocol to the front and keeps the order of the rest: {wireguard,
      // brindlewg, vless} with vless remembered becomes {vless, wireguard, brindlewg}.
      std::rotate(candidates.begin(), at, at + 1);
    }
  }

  const std::string language = o().language.empty() ? "en" : o().language;
  SetState([&](proto::State& state) { state.server = server.Proto(language); });

  std::optional<proto::Error> failure;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const proto::Protocol& protocol = candidates[i];
    SetState([&](proto::State& state) { state.protocol = protocol.String(); });
    // While another candidate is left, the handshake gets the fallback time; the last one gets the
    // full handshake time, as nothing follows it.
    const Duration wait = i + 1 < candidates.size() ? t().fallback : t().handshake;
    Result<std::unique_ptr<Link>> made = protocol == proto::kProtocolVless
                                             ? EstablishVLESS(ctx, wait, server)
                                             : Establish(ctx, protocol, wait, server);
    // Connected takes the link over and closes it itself if it cannot make it current, so nothing
    // is left to close here.
    Result<> result = made ? Connected(ctx, *std::move(made)) : Result<>(made.error());
    if (result) {
      if (candidates.size() >= 2) {
        // The tunnel is up by now, so a failure to remember is logged and changes nothing else.
        if (const Result<> kept = o().store->SetLastProtocol(network, protocol, WallNow()); !kept) {
          log().Warn("tunnel: the protocol was not remembered", "error", kept.error());
        }
      }
      return;
    }
    // The failed link is gone, and a pointer left here would dangle.
    making = nullptr;
    // A cancelled attempt is not classified. Failed returns at once for it, so the "cancelled"
    // record below is a mere filler.
    if (ctx.Done()) break;
    failure = Classify(result.error());
    log().Info("tunnel: attempt failed", "protocol", protocol, "code", failure->code, "error",
               result.error());
    // After "handshake_timeout" the next protocol is tried; "no_network" or "device_limit" would
    // meet the next one just the same.
    if (EndsTheCandidates(failure->code)) break;
  }
  Failed(ctx, target, failure.value_or(proto::Error{"internal", "cancelled"}));
}

Result<backend::Server> Controller::Loop::FindServer(const Context& ctx, const std::string& id,
                                                     const std::string& last,
                                                     const ServerFilter& filter) {
  const std::vector<proto::Protocol> engines = Engines();
  // The first pass asks without a refresh and the second with one, so a server missing from the
  // first list gets another chance. A failed request ends the search at once.
  for (const bool refresh : {false, true}) {
    Result<std::vector<backend::Server>> servers;
    {
      const CancelContext step = WithTimeout(ctx, c.clock_, t().step);
      servers = o().backend->Servers(step, refresh);
    }
    Progress();
    if (!servers) return servers.error();
    if (auto server = PickServer(*servers, id, last, filter, o().pick, engines)) {
      return *std::move(server);
    }
  }
  return Refusal({"server_unavailable", "the server is not in the list"});
}

Result<backend::ConnectServer> Controller::Loop::RequestServer(const Context& ctx,
                                                               const proto::Protocol& protocol,
                                                               const backend::Server& server) {
  Result<backend::ConnectServer> answer;
  {
    const CancelContext step = WithTimeout(ctx, c.clock_, t().step);
    answer = o().backend->RequestServer(step, server.nas_identifier, protocol);
  }
  Progress();
  return answer;
}

Result<std::shared_ptr<session::Api>> Controller::Loop::NewClient(
    const backend::ConnectServer& answer, const backend::SessionEndpoint& endpoint) {
  // The dial function holds this loop, so the client must not dial once the loop is gone.
  session::ClientOptions options{
      .session_url = endpoint.session_url,
      .sni = endpoint.sni,
      .host = endpoint.host,
      .username = endpoint.username,
      .dial = [this](const Context& ctx, std::string_view network,
                     std::string_view address) { return DialOutside(ctx, network, address); },
      .full_chain = answer.vpn_protocol.full_chain,
      .clock = &c.clock_,
  };
  return o().new_client ? o().new_client(options) : session::NewClient(options);
}

Result<http::Socket> Controller::Loop::DialOutside(const Context& ctx, std::string_view network,
                                                   std::string_view address) {
  const Result<AddrPort> parsed = AddrPort::Parse(address);
  // An address that does not parse counts as not local and is left to the platform's outside
  // dialer.
  const bool local =
      parsed && (o().local ? o().local(parsed->addr) : o().platform->Local(parsed->addr));
  if (local) return http::Dialer{}(ctx, network, address);
  return o().platform->DialOutside(ctx, network, address);
}

// Builds a link in stages: backend answer, API client, login, adapter, engine, handshake. Each
// stage stores its part in `made` at once, so that `fail` can close whatever exists when a later
// one goes wrong.
Result<std::unique_ptr<Link>> Controller::Loop::Establish(const Context& ctx,
                                                          const proto::Protocol& protocol,
                                                          Duration wait,
                                                          const backend::Server& server) {
  auto made = std::make_unique<Link>();
  made->id = next_link_id++;
  made->server = server;
  made->protocol = protocol;
  // Valid only as long as `made` lives, so each way out of here clears it.
  making = made.get();
  // Whatever fails below closes what was built, telling the node only if it let us log in.
  auto fail = [&](Error error) -> Result<std::unique_ptr<Link>> {
    making = nullptr;
    CloseLink(std::move(made), /*logout=*/true);
    return error;
  };

  const Result<backend::ConnectServer> answer = RequestServer(ctx, protocol, server);
  if (!answer) return fail(answer.error());
  log().Debug("tunnel: the backend answered", "protocol", protocol);
  const std::optional<backend::SessionEndpoint> endpoint = answer->Endpoint(protocol.String());
  if (!endpoint) {
    return fail(Refusal(
        {"server_unavailable", "the backend sent no session endpoint for " + protocol.String()}));
  }

  made->host = endpoint->host.empty() ? answer->ip : endpoint->host;
  Result<std::shared_ptr<session::Api>> client = NewClient(*answer, *endpoint);
  if (!client) return fail(client.error());
  made->client = *client;
  made->api = ApiEndpoint(**client);
  // The link has just gained the node's API endpoint, so the rules are renewed before the login
  // dials it.
  if (const Result<> enforced = Enforce(); !enforced) {
    return fail(Refusal(KillSwitchFailed(enforced.error())));
  }

  made->manager = std::make_shared<session::Manager>(made->client, *o().keys, endpoint->username,
                                                     answer->otp, /*pq=*/true);
  // Shared with the login's task, which may outlive this attempt.
  auto outcome = std::make_shared<Result<session::Established>>();
  const bool waited =
      LogIn(ctx, *made, [outcome, manager = made->manager](const Context& limit) -> EndSession {
        *outcome = manager->Establish(limit);
        // No session was won, so there is none to end.
        if (!*outcome) return nullptr;
        return EndingOf(manager);
      });
  Progress();
  // Must come before `outcome` is read: when the wait was cut short, the login's task may still be
  // writing to it.
  if (!waited) return fail(ctx.Err());
  const Result<session::Established> established = std::move(*outcome);
  if (!established) return fail(established.error());
  // Set before the check for cancelling, so that an attempt cancelled just after the login still
  // logs out.
  made->logged_in = true;
  if (ctx.Done()) return fail(ctx.Err());
  log().Debug("tunnel: logged in on the node", "postQuantum", !established->preshared_key.empty());

  const Result<session::TunnelParams> params = Params(*made, *established);
  if (!params) return fail(params.error());
  // With less than the full IPv4 route, some traffic would pass outside a tunnel shown as
  // connected.
  if (!RoutesAll(*params)) {
    return fail(Refusal({"server_unavailable", "the node does not route all traffic"}));
  }
  made->params = *params;
  made->expires_at = established->session.expires_at;
  made->renew_at = session::RenewalAt(made->expires_at, WallNow());

  made->data = {{.proto = firewall::Proto::kUDP, .addr = params->endpoint}};
  // As with the API, the endpoint goes into the link first, then the rules are renewed, and only
  // then does the engine start.
  if (const Result<> enforced = Enforce(); !enforced) {
    return fail(Refusal(KillSwitchFailed(enforced.error())));
  }

  Result<std::unique_ptr<platform::Tunnel>> tunnel = o().platform->OpenTunnel(params->mtu);
  if (!tunnel) return fail(tunnel.error());
  made->tunnel = *std::move(tunnel);

  const bool local =
      o().local ? o().local(params->endpoint.addr) : o().platform->Local(params->endpoint.addr);
  engine::Options options{
      .device = made->tunnel->Device(), .params = *params, .log = log(), .clock = &c.clock_};
  if (!local) {
    // The engine's `pin` holds this bare pointer, so the adapter must stay alive as long as the
    // engine may call it.
    platform::Tunnel* adapter = made->tunnel.get();
    options.pin = [adapter](conn::BindSocketToInterface& bind) { return adapter->Pin(&bind); };
  }
  Result<std::unique_ptr<engine::Engine>> started =
      o().start_wireguard ? o().start_wireguard(std::move(options))
                          : engine::StartWireGuard(std::move(options));
  if (!started) {
    // The engine closed the packet device; the adapter goes too.
    made->tunnel->Close();
    // Cleared so that `fail` does not find an adapter that is already closed.
    made->tunnel.reset();
    return fail(started.error());
  }
  made->engine = *std::move(started);
  log().Debug("tunnel: the engine is up");

  const platform::Network network{.addresses = params->addresses,
                                  .routes = params->allowed_ips,
                                  .dns = params->dns,
                                  .mtu = params->mtu};
  if (const Result<> configured = made->tunnel->Configure(network); !configured) {
    return fail(configured.error());
  }
  if (const Result<> configured = Configured(*made); !configured) return fail(configured.error());
  // The last stage, as a running engine and a configured adapter do not yet show that the node
  // answers.
  if (const Result<> shaken = AwaitHandshake(ctx, *made->engine, wait); !shaken) {
    return fail(shaken.error());
  }
  // The caller hands the link to Connected, which sets this again for its own part of the work.
  making = nullptr;
  return made;
}

// Runs the login on a task of its own, so a cancelled attempt need not wait for it. The returned
// state settles who owns the session won: the attempt if it claims it, else the task, which then
// ends it. Context, client and login are held by the task itself because it may outlive the
// attempt.
std::shared_ptr<NodeLogin> Controller::Loop::StartLogin(
    uint64_t id, const Context& ctx, std::shared_ptr<session::Api> client,
    std::optional<Duration> limit, std::function<EndSession(const Context& ctx)> login) {
  auto state = std::make_shared<NodeLogin>();
  logins.Go("tunnel.login", [this, state, id, ctx, client = std::move(client), limit,
                             login = std::move(login), run = run_ctx] {
    EndSession won;
    {
      // Without a limit, only the cancelling of `ctx` cuts the login short.
      const CancelContext bounded = limit ? WithTimeout(ctx, c.clock_, *limit) : WithCancel(ctx);
      won = login(bounded);
    }
    if (state->Ended(run)) return;
    // Nobody took what this login won, which is its own to end now.
    LetGo(won, *client, c.clock_, log());
    std::optional<std::function<void()>> ended([this, id] {
      leaving.erase(id);
      Reconcile();
    });
    // `leaving` and the rules belong to the loop's thread, so this task sends the work there
    // instead of doing it. Waiting on `run` too keeps it from hanging when the loop has stopped
    // taking results.
    Select(run, results.Sending(ended));
  });
  return state;
}

bool Controller::Loop::LogIn(const Context& ctx, Link& made,
                             std::function<EndSession(const Context& limit)> login) {
  const std::shared_ptr<NodeLogin> state =
      StartLogin(made.id, ctx, made.client, t().step, std::move(login));
  // Only a cancelled attempt stops waiting: a login that outlives its time limit by its grace is
  // still this attempt's.
  if (state->Wait(ctx)) {
    // Tells the task that the session is now the attempt's; unclaimed, it would be ended there.
    state->Claim();
    return true;
  }
  // The node's API stays open to the login until it has ended what it began there.
  leaving[made.id] = made.api;
  // The task has its own references to both. Dropping these leaves the end of the session to the
  // task, so closing the link does not end it a second time.
  made.manager.reset();
  made.client.reset();
  return false;
}

Result<session::TunnelParams> Controller::Loop::Params(const Link& link,
                                                       const session::Established& established) {
  return session::Params(established.keys.private_key, established.preshared_key, link.host,
                         link.protocol == proto::kProtocolBrindlewg, established.session);
}

Result<> Controller::Loop::Configured(Link& link) {
  ASSIGN_OR_RETURN(const platform::Health health, link.tunnel->Check());
  link.configured = true;
  // Needs both the adapter's report and a real IPv6 address from the node; either one alone is not
  // enough.
  link.ipv6 = health.ipv6 && HasIPv6(link.params.addresses);
  log().Debug("tunnel: the adapter is configured", "ipv6", link.ipv6);
  // The link's `configured` and `ipv6` have just changed, so the rules are renewed to match.
  if (const Result<> enforced = Enforce(); !enforced) {
    return Refusal(KillSwitchFailed(enforced.error()));
  }
  return {};
}

Result<> Controller::Loop::AwaitHandshake(const Context& ctx, engine::Engine& engine,
                                          Duration wait) {
  Alarm timeout(c.clock_, wait);
  Ticker ticker(c.clock_, 50ms);
  for (;;) {
    // Looked at before the first wait, so a handshake already made costs no delay. Statistics that
    // cannot be read count as no handshake yet and are asked for again 50 ms later.
    const Result<engine::Stats> stats = engine.Stats();
    if (stats && stats->last_handshake != WallTime()) return {};
    const Chosen chosen = Select(ctx, timeout, ticker);
    if (chosen.Is(ctx)) return ctx.Err();
    if (chosen.Is(timeout)) {
      return Refusal({"handshake_timeout", "the node did not answer the handshake"});
    }
  }
}

// Makes a finished link the current one. The hold is saved and the rules are renewed first, and
// only then is `link` replaced and the state shown as connected, so a failure before that point
// can still be undone by give_up.
Result<> Controller::Loop::Connected(const Context& ctx, std::unique_ptr<Link> made) {
  making = made.get();
  const bool was_held = held;
  // Undoes the hold that this step took, if the link does not become current.
  auto give_up = [&](Error error) -> Result<> {
    making = nullptr;
    CloseLink(std::move(made), /*logout=*/true);
    // A hold that was there before this step belongs to an earlier connection and stays.
    if (!was_held && held) {
      held = false;
      SaveIntent().IgnoreError();
    }
    return error;
  };

  if (!held) {
    held = true;
    // The link does not become current until the hold is on the disk, as a restart would otherwise
    // not know of it. Between tries the loop pauses and does its upkeep; a cancelled pause gives
    // the link up.
    while (!SaveIntent()) {
      Progress();
      if (!Pause(ctx, t().enforce)) {
        return give_up(ctx.Done() ? ctx.Err() : kErrCanceled);
      }
      Upkeep(Now());
    }
  }
  // The saves above may have taken a while, so the attempt may have been cancelled meanwhile.
  if (ctx.Done()) return give_up(ctx.Err());
  if (const Result<> enforced = Enforce(); !enforced) {
    return give_up(Refusal(KillSwitchFailed(enforced.error())));
  }

  const Instant now = Now();
  made->connected_at = now;
  made->healthy_since = now;
  made->stats_at = {};
  // Hangs on the loop's run and not on this attempt's context, which ends with the attempt while
  // the link lives on.
  made->ctx = std::make_unique<CancelContext>(run_ctx);
  link = std::move(made);
  making = nullptr;
  retry_at = {};
  // Counted from zero again, so the next loss of the connection starts with the shortest place in
  // the backoff list, its first.
  retries = 0;
  hurries = 0;
  last_check = now;
  last_verify = now;
  // Losing this note costs a hint for the next automatic choice, which is no reason to drop a
  // working tunnel.
  o().store->SetLastServer(link->server.id).IgnoreError();

  const std::string language = o().language.empty() ? "en" : o().language;
  proto::State connected{
      .phase = proto::kPhaseConnected,
      .server = link->server.Proto(language),
      .protocol = link->protocol.String(),
      .connected_at = FormatRfc3339(WallNow()),
      .public_ip = link->params.endpoint.addr.String(),
  };
  // The state is replaced as a whole, so an error left from earlier attempts goes too.
  SetState([&connected](proto::State& state) { state = connected; });
  log().Info("tunnel: connected", "protocol", link->protocol, "postQuantum",
             link->manager && link->manager->PostQuantum());
  return {};
}

void Controller::Loop::Failed(const Context& ctx, const Target& target, const proto::Error& error) {
  // Whoever cancelled the attempt decides what comes next, so the target, the retry time and the
  // shown state are left alone.
  if (run_ctx.Done() || ctx.Done()) return;
  attempt_ended = Now();
  attempt_net = o().platform->NetworkID();
  // A code such as "no_network" ends the round of protocols but is not final, so a kept target is
  // tried again after it.
  if (target.keep && !Final(error.code)) {
    const std::vector<Duration>& backoff = t().backoff;
    // With a list of 1, 5 and 30 s, retries 0, 1 and 2 take these in turn and later ones stay at
    // 30 s, each with jitter. The empty list is handled apart because its size less one would wrap
    // round to a huge index.
    const Duration delay =
        backoff.empty()
            ? Duration::zero()
            : Jitter(backoff[std::min<size_t>(static_cast<size_t>(retries), backoff.size() - 1)]);
    retry_at = attempt_ended + delay;
    ++retries;
    SetState([&error](proto::State& state) {
      state.phase = proto::kPhaseReconnecting;
      state.error = error;
    });
    return;
  }
  // From here the target is given up. The hold is let go only with the kill switch off; otherwise
  // it stays, and Enforce runs after this decision so that the rules follow it.
  want.reset();
  reason = error;
  if (settings.kill_switch == proto::kKillSwitchOff) held = false;
  SaveIntent().IgnoreError();
  Enforce().IgnoreError();
  Idle();
}

}  // namespace brindlex::tunnel
