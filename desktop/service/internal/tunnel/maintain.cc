// Keeping a connected link alive: renewal, recovery at the same node and replacement of the
// node's configuration. The logins and server requests run beside the loop; what they bring back
// is applied here, on the loop.

#include <algorithm>
#include <memory>

#include "desktop/service/internal/session/error.h"
#include "desktop/service/internal/tunnel/choice.h"
#include "desktop/service/internal/tunnel/loop.h"

namespace brindlex::tunnel {
namespace {

// Whether the node refused this client for good: a rejected login or an untrusted certificate.
bool Refused(const Error& error) {
  // An error that carries no session kind gives nullopt, which equals neither constant, so
  // timeouts and the like count as not refused and may be tried again.
  const std::optional<session::Kind> kind = session::KindOf(error);
  return kind == session::Kind::kLoginRejected || kind == session::Kind::kCertificateNotTrusted;
}

// Compares just what the adapter is configured with. A new endpoint alone counts as the same
// network, since it goes to the engine and the firewall instead.
bool SameNetwork(const session::TunnelParams& before, const session::TunnelParams& after) {
  return before.mtu == after.mtu && before.addresses == after.addresses &&
         before.allowed_ips == after.allowed_ips && before.dns == after.dns;
}

}  // namespace

// Each call is also a sample: it moves the receive mark forward, so the next call judges only what
// came since this one.
bool Controller::Loop::InDoubt(Instant now) {
  if (link->protocol == proto::kProtocolVless) return InDoubtVLESS(now);
  const Result<engine::Stats> stats = link->engine->Stats();
  const engine::Stats figures = stats.value_or(link->stats);
  // The new bytes came at some moment after the previous look, so health is dated to that look,
  // the earliest it can be. With looks at 10 s and 15 s and growth between them, healthy_since
  // becomes 10 s. The second condition keeps it from moving backwards.
  if (figures.rx_bytes > link->seen_rx && link->seen_at > link->healthy_since) {
    link->healthy_since = link->seen_at;
  }
  link->seen_rx = figures.rx_bytes;
  link->seen_at = now;

  // The handshake is a time of the calendar; how long ago it was is what counts.
  Instant handshake{};
  // With no handshake yet, the zero Instant is passed on. Otherwise its age is carried over to the
  // loop's clock: a handshake 120 s ago by the wall clock, at now = 500 s, becomes 380 s.
  if (figures.last_handshake != WallTime()) {
    handshake = now - (WallNow() - figures.last_handshake);
  }
  return session::NeedsRecovery(now, link->healthy_since, handshake);
}

// Needs both more than 7 in unheard and enough time since unheard_since. A silence setting of zero
// or less turns the check off.
bool Controller::Loop::Silent(Instant now) const {
  if (t().silence <= Duration::zero() || link->protocol == proto::kProtocolVless) return false;
  if (link->unheard <= 7) return false;
  return now - link->unheard_since >= t().silence;
}

void Controller::Loop::Maintain() {
  const Instant now = Now();
  const WallTime wall = WallNow();
  const bool doubt = InDoubt(now);
  const bool silent = Silent(now);

  // The doubt clock runs before the busy check below, so a link that stays in doubt for t().doubt
  // is given up even while a side task is still waiting.
  if (doubt) {
    if (link->doubt_since != Instant() && now - link->doubt_since >= t().doubt) {
      Lost({"server_unavailable", "nothing comes back through the tunnel"}, /*logout=*/true);
      return;
    }
    if (link->doubt_since == Instant()) link->doubt_since = now;
  } else {
    link->doubt_since = {};
    // Silence without doubt keeps the count. Clearing it here would wipe each failed recovery on
    // the next pass, and max_recoveries would never be reached for a silent link.
    if (!silent) link->failed_recoveries = 0;
  }
  if (link->busy) return;
  if (link->protocol == proto::kProtocolVless) return MaintainVLESS(doubt);

  const bool renewal = wall >= link->renew_at;
  // No recovery starts while a handshake is still awaited after the last update, and two
  // recoveries are at least t().recovery apart.
  const bool recovery =
      (doubt || silent) && link->prove_by == Instant() && now - link->last_recovery >= t().recovery;
  if (!renewal && !recovery) return;
  if (recovery) {
    link->last_recovery = now;
    log().Info("tunnel: logging in again at the node", "doubt", doubt, "silent", silent);
  }

  // The login works on its own reference to the manager and writes to a shared outcome, so neither
  // depends on the link, which may be closed while the login goes on.
  const std::shared_ptr<session::Manager> manager = link->manager;
  auto outcome = std::make_shared<Result<session::Established>>();
  const std::shared_ptr<NodeLogin> relogin = LinkLogin(
      link->api, link->client, std::nullopt, [outcome, manager](const Context& ctx) -> EndSession {
        *outcome = manager->Establish(ctx);
        return *outcome ? EndingOf(manager) : nullptr;
      });
  Backend* backend = o().backend;
  Clock* clock = &c.clock_;
  const Duration step = t().step;
  // Doubt has its own deadline above; silence alone may just mean that the machine has no network,
  // which the side task checks after a failed login.
  const bool quiet_only = recovery && silent && !doubt;
  Beside([=, this](const Context& ctx) -> std::function<void()> {
    // When the wait ends without the login, the outcome must not be read: the login may still be
    // running and write to it.
    if (!relogin->Wait(ctx)) return nullptr;
    Result<session::Established> login = std::move(*outcome);
    // If the backend cannot be reached either, the failure is not held against the node:
    // RenewedSession is skipped and failed_recoveries stays as it was.
    if (!login && quiet_only && !Refused(login.error())) {
      const CancelContext limit = WithTimeout(ctx, *clock, step);
      const Result<std::vector<backend::Server>> servers = backend->Servers(limit, true);
      if (!servers) {
        return [this, error = login.error(), listed = servers.error()] {
          log().Info("tunnel: no network, the tunnel waits", "error", error, "backend", listed);
        };
      }
    }
    // The time passed on is the one from before the login, so the renewal is reckoned from there
    // and not from when the answer was applied.
    return
        [this, login = std::move(login), recovery, wall] { RenewedSession(login, recovery, wall); };
  });
}

void Controller::Loop::RenewedSession(const Result<session::Established>& login, bool recovery,
                                      WallTime when) {
  if (!login) {
    if (!Refused(login.error())) {
      log().Warn("tunnel: the session was not renewed", "error", login.error(), "recovery",
                 recovery);
      // A failed plain renewal is not counted. renew_at stays in the past, so a later Maintain
      // tries again.
      if (recovery) FailedRecovery();
      return;
    }
    // When this was the last allowed failure, FailedRecovery has already given the link up, and it
    // must not be replaced as well.
    if (recovery && FailedRecovery()) return;
    Replace(Classify(login.error()));
    return;
  }

  const Result<session::TunnelParams> params = Params(*link, *login);
  if (!params) {
    Lost(Classify(params.error()), /*logout=*/true);
    return;
  }
  if (!RoutesAll(*params)) {
    Lost({"server_unavailable", "the node does not route all traffic"}, /*logout=*/true);
    return;
  }

  // A recovery updates the engine even with unchanged parameters, while a plain renewal leaves a
  // working tunnel alone unless something differs.
  if (recovery || params->NeedsUpdate(link->params)) {
    const bool moved = params->endpoint != link->params.endpoint;
    const firewall::Endpoint data{.proto = firewall::Proto::kUDP, .addr = params->endpoint};
    // The firewall has to let the new endpoint through before the engine sends to it, or the kill
    // switch would block the first handshake.
    if (moved) {
      link->candidates.push_back(data);
      if (const Result<> enforced = Enforce(); !enforced) {
        Lost(KillSwitchFailed(enforced.error()), /*logout=*/true);
        return;
      }
    }
    if (const Result<> updated = link->engine->Update(*params); !updated) {
      Lost({"internal", updated.error().text()}, /*logout=*/true);
      return;
    }
    const session::TunnelParams before = link->params;
    link->params = *params;
    // The adapter is touched only when its own settings changed, and is then verified before the
    // new endpoint is taken over.
    if (!SameNetwork(before, *params)) {
      const platform::Network network{.addresses = params->addresses,
                                      .routes = params->allowed_ips,
                                      .dns = params->dns,
                                      .mtu = params->mtu};
      if (const Result<> configured = link->tunnel->Configure(network); !configured) {
        Lost({"internal", configured.error().text()}, /*logout=*/true);
        return;
      }
      if (!Verify()) return;
    }
    // The former data endpoint stays allowed among the old ones while the new one has yet to prove
    // itself.
    if (moved) {
      link->old.insert(link->old.end(), link->data.begin(), link->data.end());
      link->data = {data};
      link->candidates.clear();
    }
    // Until this is unset, Maintain starts no further recovery, which gives the new configuration
    // time for its handshake.
    link->prove_by = Now() + t().prove;
  }
  link->expires_at = login->session.expires_at;
  link->renew_at = session::RenewalAt(link->expires_at, when);
}

// True means that the link has been given up, and the caller must leave it alone. With
// max_recoveries at 3, the first two failures return false and the third returns true.
bool Controller::Loop::FailedRecovery() {
  ++link->failed_recoveries;
  if (link->failed_recoveries < t().max_recoveries) return false;
  Lost({"server_unavailable", "the node stopped answering"}, /*logout=*/true);
  return true;
}

void Controller::Loop::Replace(const proto::Error& error) {
  const Instant now = Now();
  const WallTime wall = WallNow();
  // Past its expiry the session has nothing left to keep or to log out of, so the link goes at
  // once.
  if (wall >= link->expires_at) {
    Lost(error, /*logout=*/false);
    return;
  }
  if (now < link->replace_at) return;
  // The gap doubles up to eightfold: with t().recovery at 10 s it is 10, 20, 40, 80 and then 80 s
  // again, before jitter. Commit resets the count.
  link->replace_at = now + Jitter(t().recovery * (1 << std::min(link->replaces, 3)));
  ++link->replaces;
  log().Info("tunnel: asking the backend for a new configuration", "code", error.code);

  Backend* backend = o().backend;
  Clock* clock = &c.clock_;
  const Duration step = t().step;
  const std::string nas = link->server.nas_identifier;
  const proto::Protocol protocol = link->protocol;
  Beside([=, this](const Context& ctx) -> std::function<void()> {
    Result<backend::ConnectServer> answer;
    {
      const CancelContext limit = WithTimeout(ctx, *clock, step);
      answer = backend->RequestServer(limit, nas, protocol);
    }
    return [this, answer = std::move(answer), wall] { Admit(answer, wall); };
  });
}

void Controller::Loop::Admit(const Result<backend::ConnectServer>& answer, WallTime when) {
  if (!answer) return NotReplaced(nullptr, Classify(answer.error()));
  const std::optional<backend::SessionEndpoint> endpoint =
      answer->Endpoint(link->protocol.String());
  if (!endpoint) {
    return NotReplaced(nullptr, {"server_unavailable", "the backend sent no session endpoint for " +
                                                           link->protocol.String()});
  }
  const std::string host = endpoint->host.empty() ? answer->ip : endpoint->host;
  Result<std::shared_ptr<session::Api>> client = NewClient(*answer, *endpoint);
  if (!client) return NotReplaced(nullptr, Classify(client.error()));
  if (std::vector<firewall::Endpoint> api = ApiEndpoint(**client); !api.empty()) {
    link->candidates = std::move(api);
  }
  // The login below connects outside the tunnel, so the new node's API must be let through first.
  if (const Result<> enforced = Enforce(); !enforced) {
    return NotReplaced(*client, KillSwitchFailed(enforced.error()));
  }
  if (link->protocol == proto::kProtocolVless) {
    return AdmitVLESS(*client, *answer, *endpoint, host, when);
  }

  // The link keeps its present manager and client until this login has worked, so a failure leaves
  // the tunnel as it was.
  auto manager = std::make_shared<session::Manager>(*client, *o().keys, endpoint->username,
                                                    answer->otp, /*pq=*/true);
  auto outcome = std::make_shared<Result<session::Established>>();
  const std::shared_ptr<NodeLogin> replacement = LinkLogin(
      link->candidates, *client, t().step, [outcome, manager](const Context& ctx) -> EndSession {
        *outcome = manager->Establish(ctx);
        return *outcome ? EndingOf(manager) : nullptr;
      });
  Beside([=, this, client = *client](const Context& ctx) -> std::function<void()> {
    if (!replacement->Wait(ctx)) return nullptr;
    Result<session::Established> login = std::move(*outcome);
    return [=, this, login = std::move(login)] {
      if (!login) return NotReplaced(client, Classify(login.error()));
      Commit(client, host);
      link->manager = manager;
      link->logged_in = true;
      // Passing recovery as true forces the engine update, which a different node needs even if
      // the parameters look alike.
      RenewedSession(login, /*recovery=*/true, when);
    };
  });
}

// Needs link->ctx, so it may be called only once the link is connected. A new call replaces the
// recorded login and its API.
std::shared_ptr<NodeLogin> Controller::Loop::LinkLogin(
    std::vector<firewall::Endpoint> api, std::shared_ptr<session::Api> client,
    std::optional<Duration> limit, std::function<EndSession(const Context& ctx)> login) {
  link->login = StartLogin(link->id, *link->ctx, std::move(client), limit, std::move(login));
  link->login_api = std::move(api);
  return link->login;
}

void Controller::Loop::Commit(const std::shared_ptr<session::Api>& client,
                              const std::string& host) {
  // The old node is not asked anything more; its kept connections go.
  if (link->client) link->client->Close();
  link->client = client;
  link->host = host;
  link->replaces = 0;
  // Without candidates the new target was no address, and the firewall lists stay as they are.
  if (!link->candidates.empty()) {
    link->old.insert(link->old.end(), link->api.begin(), link->api.end());
    link->api = link->candidates;
    link->candidates.clear();
  }
}

void Controller::Loop::NotReplaced(const std::shared_ptr<session::Api>& client,
                                   const proto::Error& error) {
  if (client) client->Close();
  if (!link->candidates.empty()) {
    // Withdraws the opening made for the new node. A failure here does not end the link.
    link->candidates.clear();
    Enforce().IgnoreError();
  }
  log().Warn("tunnel: no new configuration yet, the tunnel stays", "error",
             error.code + ": " + error.message);
  // Other errors keep the tunnel, and Replace may ask again once replace_at has passed.
  if (Final(error.code)) Lost(error, /*logout=*/true);
}

}  // namespace brindlex::tunnel
