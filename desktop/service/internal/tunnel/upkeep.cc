// What the loop does on each tick, on a change of network and after a sleep, and how a link is
// given up, served beside the loop and closed.

#include <algorithm>
#include <cmath>

#include "desktop/service/internal/tunnel/loop.h"
#include "os/processes.h"

namespace brindlex::tunnel {

// With a link, it samples, proves, verifies and maintains in that order; without one, it looks
// after the waiting retry.
void Controller::Loop::Tick() {
  const Instant now = Now();
  Upkeep(now);
  if (unsaved && now - saved_at >= t().enforce) SaveIntent().IgnoreError();

  if (link) {
    const engine::Stats stats = PublishStats(now);
    // False means that Lost has closed this link and perhaps begun another attempt, so the tick
    // ends here. The same goes for Verify.
    if (!Proved(now, stats)) return;
    if (now - last_verify >= t().verify) {
      last_verify = now;
      if (!Verify()) return;
    }
    if (now - last_check >= t().check) {
      last_check = now;
      // A silent link is maintained ahead of its regular check, but not while work runs beside it,
      // a proof is pending or the last recovery is too recent.
      Maintain();
    } else if (Silent(now) && !link->busy && link->prove_by == Instant() &&
               now - link->last_recovery >= t().recovery) {
      Maintain();
    }
    return;
  }

  // An unset `retry_at` means that no retry is waiting.
  if (want && retry_at != Instant()) {
    if (now < retry_at) {
      if (now - published >= t().progress) Progress();
    } else {
      Connect();
    }
  }
}

void Controller::Loop::Upkeep(Instant now) {
  if (firewall_error && now - enforced_at >= t().enforce) Reconcile();
  if (now - last_watch >= t().watch) {
    last_watch = now;
    Watch();
  }
}

engine::Stats Controller::Loop::PublishStats(Instant now) {
  const Result<engine::Stats> sampled = link->engine->Stats();
  // A failed sample gives the last known figures and publishes nothing.
  if (!sampled) return link->stats;
  const engine::Stats& fresh = *sampled;
  const engine::Stats& before = link->stats;

  uint64_t rx_rate = 0;
  uint64_t tx_rate = 0;
  // A counter that fell has started again, so the old totals move into the base and the rate stays
  // zero; the unsigned subtraction below would wrap. After 5000 bytes received, a fresh count of
  // 100 shows as 5100.
  if (fresh.rx_bytes < before.rx_bytes || fresh.tx_bytes < before.tx_bytes) {
    link->rx_base += before.rx_bytes;
    link->tx_base += before.tx_bytes;
  } else if (link->stats_at != Instant() && now > link->stats_at) {
    const double seconds = std::chrono::duration<double>(now - link->stats_at).count();
    rx_rate =
        static_cast<uint64_t>(static_cast<double>(fresh.rx_bytes - before.rx_bytes) / seconds);
    tx_rate =
        static_cast<uint64_t>(static_cast<double>(fresh.tx_bytes - before.tx_bytes) / seconds);
  }

  // Counts samples in a row in which bytes went out and none came in. Anything received, or a
  // restart of the counters, ends the run; an idle sample leaves it as it is.
  if (fresh.rx_bytes != before.rx_bytes || fresh.tx_bytes < before.tx_bytes) {
    link->unheard = 0;
  } else if (fresh.tx_bytes > before.tx_bytes) {
    if (link->unheard == 0) link->unheard_since = now;
    ++link->unheard;
  }
  link->stats = fresh;
  link->stats_at = now;

  const proto::Stats shown{.rx_bytes = fresh.rx_bytes + link->rx_base,
                           .tx_bytes = fresh.tx_bytes + link->tx_base,
                           .rx_rate = rx_rate,
                           .tx_rate = tx_rate};
  SetState([&shown](proto::State& state) { state.stats = shown; });
  return fresh;
}

bool Controller::Loop::Proved(Instant now, const engine::Stats& stats) {
  if (link->prove_by == Instant()) return true;
  // The handshake is looked at before the deadline, so one seen on the very tick of the deadline
  // still proves the link.
  if (stats.last_handshake != WallTime()) {
    link->prove_by = {};
    link->healthy_since = now;
    link->failed_recoveries = 0;
    // The old endpoints stayed open for the time of the proof; clearing them before Enforce is
    // what closes them in the firewall.
    if (!link->old.empty()) {
      link->old.clear();
      Enforce().IgnoreError();
    }
    return true;
  }
  if (now >= link->prove_by) {
    Lost({"handshake_timeout", "the node answers logins and no handshake"}, /*logout=*/true);
    return false;
  }
  return true;
}

bool Controller::Loop::Verify() {
  const Result<platform::Health> health = link->tunnel->Check();
  if (!health) {
    log().Warn("tunnel: the adapter lost its configuration", "error", health.error());
    Lost({"internal", "the tunnel's routes or DNS were removed"}, /*logout=*/true);
    return false;
  }
  // IPv6 counts only when it works on the adapter and the session also gave an IPv6 address.
  const bool ipv6 = health->ipv6 && HasIPv6(link->params.addresses);
  if (ipv6 == link->ipv6) return true;
  link->ipv6 = ipv6;
  // A firewall error costs the link only when IPv6 has gone away; when IPv6 has come back, the
  // link is kept.
  if (const Result<> enforced = Enforce(); !enforced && !ipv6) {
    Lost(KillSwitchFailed(enforced.error()), /*logout=*/true);
    return false;
  }
  return true;
}

void Controller::Loop::NetworkChanged() {
  Reconcile();
  if (link) {
    if (const Result<> rebound = link->engine->Rebind(); !rebound) {
      log().Warn("tunnel: rebind after a network change", "error", rebound.error());
    }
    if (Verify()) {
      // Forgets the last recovery, so that one made on the old network does not hold off a new
      // one.
      link->last_recovery = {};
      last_check = Now();
      Maintain();
    }
    return;
  }
  if (want && retry_at != Instant()) {
    const std::string id = o().platform->NetworkID();
    const Instant soon = attempt_ended + t().settle;
    // Only a network with another ID brings the retry forward, and at most three times before
    // `hurries` is reset. If an attempt ended at 0 s with a retry due at 10 s, a change at 0.5 s
    // moves it to 1 s, one settling time after the failure.
    if (!id.empty() && id != attempt_net && hurries < 3 && soon < retry_at) {
      retry_at = soon;
      attempt_net = id;
      ++hurries;
    }
    if (Now() >= retry_at) Connect();
  }
}

void Controller::Loop::Wake() {
  if (link) {
    if (const Result<> rebound = link->engine->Rebind(); !rebound) {
      log().Warn("tunnel: rebind after wake", "error", rebound.error());
    }
    last_check = Now();
    Maintain();
    return;
  }
  if (want && retry_at != Instant()) {
    // The backoff starts over, so if this attempt fails the next wait is the shortest again.
    retries = 0;
    Connect();
  }
}

// The reconnecting state is set before the link closes, which can take a while. Enforce comes
// after the link has been moved out, so the firewall no longer counts on it, and before the new
// attempt.
void Controller::Loop::Lost(const proto::Error& error, bool logout) {
  log().Warn("tunnel: lost", "code", error.code);
  if (want) want->keep = true;
  SetState([&error](proto::State& state) {
    state.phase = proto::kPhaseReconnecting;
    state.error = error;
  });
  if (link) CloseLink(std::move(link), logout);
  Enforce().IgnoreError();
  retries = 0;
  Connect();
}

// Scales by a factor from 0.8 up to just under 1.2, so 10 s becomes 8 s to 12 s.
Duration Controller::Loop::Jitter(Duration duration) {
  const double unit =
      static_cast<double>(random() >> 11) * (1.0 / static_cast<double>(uint64_t{1} << 53));
  return Duration(static_cast<int64_t>(static_cast<double>(duration.count()) * (0.8 + 0.4 * unit)));
}

// Needs a link. `work` runs on a task of the link and must leave the loop's state alone; what it
// returns is applied on the loop. `busy` is cleared there, just before the result is applied.
void Controller::Loop::Beside(std::function<std::function<void()>(const Context& ctx)> work) {
  link->busy = true;
  // The ID and context are copied here on the loop, since the task may not read `link`, which can
  // be replaced meanwhile.
  const uint64_t id = link->id;
  const Context ctx = *link->ctx;
  link->calls.Go("tunnel.beside", [this, id, ctx, work = std::move(work)] {
    std::function<void()> apply = work(ctx);
    // Runs on the loop, which checks that the link it was meant for is still the current one.
    std::optional<std::function<void()>> handed([this, id, apply = std::move(apply)] {
      if (!link || link->id != id) return;
      link->busy = false;
      // What the login that this work waited for won, if any, is the link's now.
      if (link->login) link->login->Claim();
      if (apply) apply();
    });
    // Also ends on the link's context: CloseLink waits for this task on the loop, which then takes
    // no results, so a plain send would deadlock.
    Select(ctx, results.Sending(handed));
  });
}

void Controller::Loop::CloseLink(std::unique_ptr<Link> closing, bool logout) {
  if (closing->ctx) {
    // Cancelling has to come before the wait, or work that hangs on the node would hold up the
    // loop.
    closing->ctx->Cancel();
    closing->calls.Wait();
  }
  // A login of the link's that is still in its grace, or whose outcome the link did not take in,
  // is left to end what it won, as the connect road's is.
  if (closing->login && closing->login->Abandon()) leaving[closing->id] = closing->login_api;
  if (closing->tunnel) closing->tunnel->Close();
  // Only a session that was logged in is ended at the node, and the loop waits for that at most
  // kLogoutLimit. The client is still needed here, so it closes further down.
  if (logout && closing->logged_in && (closing->manager || closing->vless)) {
    const CancelContext limit = WithTimeout({}, c.clock_, kLogoutLimit);
    const bool told =
        closing->manager
            ? closing->manager->Logout(limit)
            : closing->client->Logout(limit, closing->vless->session.session_token).has_value();
    if (!told) log().Debug("tunnel: the node was not told about the logout");
  }
  // A link that never got an engine has to close the tunnel's device itself.
  if (closing->engine) {
    closing->engine->Close();
  } else if (closing->tunnel) {
    if (const auto device = closing->tunnel->Device()) device->Close();
  }
  if (closing->client) closing->client->Close();
  // A link's buffers are many and freed together; the allocator would otherwise keep their pages.
  closing.reset();
  os::ReturnFreeMemory();
}

}  // namespace brindlex::tunnel
