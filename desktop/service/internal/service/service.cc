/*
 * Builds the service around its parts and runs it until it is told to stop or serving ends. The
 * constructor joins the account API client, the pipe server and the connection controller through
 * callbacks, so a state change reaches the clients and a lost session comes back as background
 * work. Run starts the controller, the refresh loop and the accept thread, then takes them down in
 * a fixed order. The cached server list and the time of the last account read are shared between
 * threads and guarded by mu_.
 */
#include "desktop/service/internal/service/service.h"

#include "base/select.h"
#include "base/text.h"

namespace brindlex::service {
namespace {

constexpr Duration kServersFresh = 15min;

Pace WithDefaults(Pace pace) {
  // The defaults apply as a whole, only when no field is set. A pace with just poll = 1s keeps
  // refresh and refresh_app at zero and gains only retry = 5s, so a caller that sets one field has
  // to set the others it relies on.
  if (pace.refresh == Duration{} && pace.refresh_app == Duration{} && pace.poll == Duration{} &&
      pace.poll_for == Duration{} && pace.retry == Duration{}) {
    return {.refresh = 30min, .refresh_app = 5min, .poll = 5s, .poll_for = 5min, .retry = 5s};
  }
  if (pace.retry == Duration{}) pace.retry = 5s;
  return pace;
}

Options Completed(Options options) {
  CHECK(options.store != nullptr && options.platform != nullptr && options.http != nullptr);
  options.pace = WithDefaults(options.pace);
  if (!options.make_controller) options.make_controller = NewTunnelController;
  return options;
}

}  // namespace

Result<> Service::StoredTokens::SaveTokens(const backend::Tokens& tokens) {
  // The whole set goes into one update, so that the tokens, the session and the account ID stored
  // together come from the same sign-in.
  return store_.UpdateSecrets([&tokens](store::Secrets& secrets) {
    secrets.user_id = tokens.user_id;
    secrets.access_token = tokens.access_token;
    secrets.refresh_token = tokens.refresh_token;
    secrets.expires_at = tokens.expires_at;
    secrets.account_session = tokens.account_session;
    secrets.account_id = tokens.account_id;
    secrets.trusted_device = tokens.trusted_device;
  });
}

backend::Tokens Service::StoredTokens::Tokens() const {
  // One copy is taken and all fields come from it, so a save in between cannot mix old and new
  // tokens.
  const store::Secrets secrets = store_.Secrets();
  return {.user_id = secrets.user_id,
          .access_token = secrets.access_token,
          .refresh_token = secrets.refresh_token,
          .expires_at = secrets.expires_at,
          .account_session = secrets.account_session,
          .trusted_device = secrets.trusted_device,
          .account_id = secrets.account_id};
}

Service::Service(Options options)
    : o_(Completed(std::move(options))),
      log_(o_.log),
      clock_(*o_.clock),
      store_(*o_.store),
      platform_(*o_.platform),
      state_store_(store_),
      store_keys_(std::make_unique<session::StoreKeys>(store_)),
      tokens_(store_) {
  // The service's own keys are built even when the caller brings others, because the controller's
  // vless_id callback reads from them in either case.
  if (!o_.keys) o_.keys = store_keys_.get();

  // The client exists before the controller does, which is why vpn_connected tests ctl_ first and
  // says no until it is set.
  backend_ = std::make_unique<backend::Client>(backend::Options{
      .base_url = o_.config.api_url,
      .platform = "windows",
      .version = std::string(kVersion),
      .environment = o_.config.environment,
      .bundle_id = o_.config.bundle_id,
      .language = "en",
      .http = o_.http,
      .store = &tokens_,
      .log = log_,
      .vpn_connected = [this] { return ctl_ && ctl_->State().phase == proto::kPhaseConnected; },
      // The client may call this on any thread, holding what it likes; the work waits for the
      // identity lock, so it runs apart.
      .session_lost = [this] { background_.Go("service.lost", [this] { SessionLost(); }); },
      .clock = &clock_,
  });
  signed_in_ = backend_->SignedIn();
  ipc_ = std::make_unique<ipc::Server>(*this, log_, clock_);
  // The controller comes last because its callbacks use the client and the pipe server. The
  // settings are recovered before it is built, so it starts with the outcome in its options.
  ctl_ = o_.make_controller(ControllerOptions(RecoverSettings()));
}

Service::~Service() {
  // The order matters: the pipe closes first, then the context is cancelled so that background
  // work ends early, and the wait keeps that work from using a service that is gone.
  ipc_->Close();
  ctx_.Cancel();
  background_.Wait();
}

tunnel::Options Service::ControllerOptions(Recovery recovery) {
  return {
      .backend = this,
      .platform = &platform_,
      .store = &state_store_,
      .keys = o_.keys,
      .log = log_,
      .timing = o_.timing,
      .now = &clock_,
      .publish =
          [this](const proto::State& state) {
            // A connection to the account API that was opened before the tunnel came up is tied
            // to no interface, so its packets now go into the tunnel, where the node drops them;
            // one opened through the tunnel loses its address when the tunnel goes. Every one is
            // let go, busy ones too, and a request under way is tried again on a new connection,
            // on the side of the tunnel where it now is, or fails at once.
            const bool connected = state.phase == proto::kPhaseConnected;
            // The exchange returns the value before, so only a real change lets the connections
            // go. A second "connected" state in a row resets nothing.
            if (connected_.exchange(connected) != connected) o_.http->ResetConnections();
            if (o_.observe) o_.observe(state);
            ipc_->Broadcast("state", json::Encode(state));
          },
      .settings_changed =
          [this](const proto::Settings& settings) {
            ipc_->Broadcast("settings", json::Encode(settings));
          },
      .premium = [this] { return Premium(); },
      .start_error = std::move(recovery.start_error),
      .settle = std::move(recovery.settle),
      .language = "en",
      .vless_id = [this] { return store_keys_->VLESSID(); },
  };
}

Service::Recovery Service::RecoverSettings() {
  const bool damaged = store_.Damaged();
  const bool unconfirmed = store_.Unconfirmed();
  if (!damaged && !unconfirmed) return {};

  const Result<platform::FirewallStatus> status = platform_.FirewallStatus();
  if (damaged) {
    // If the firewall cannot be asked, the stricter case is assumed: the kill switch starts again
    // as "always" rather than leave a protection off that the user may have had.
    const bool persistent = !status || status->persistent;
    return {.start_error = StartAgain(persistent ? proto::kKillSwitchAlways : proto::kKillSwitchOn,
                                      status ? std::nullopt : std::optional(status.error()))};
  }
  if (status) return {.start_error = Settle(*status)};

  log_.Warn(
      "service: the settings are not the settings file's, and the firewall could not be "
      "asked yet",
      "error", status.error());
  return {.settle = [this](const platform::FirewallStatus& later) -> std::optional<proto::Error> {
    // Time has passed since this was handed out, and the settings may have been confirmed
    // meanwhile; then there is nothing left to settle.
    if (!store_.Unconfirmed()) return std::nullopt;
    return Settle(later);
  }};
}

// Filters that outlive the service show that the kill switch was "always", whatever the
// settings that could not be confirmed say; the settings follow them.
std::optional<proto::Error> Service::Settle(const platform::FirewallStatus& status) {
  // With persistent filters, stored settings that say "on" are started again as "always" and the
  // client is told. Stored settings that say "always" already agree, so they are confirmed without
  // an error.
  if (status.persistent && store_.Settings().kill_switch != proto::kKillSwitchAlways) {
    return StartAgain(proto::kKillSwitchAlways, std::nullopt);
  }
  if (Result<> confirmed = store_.Confirm(); !confirmed) {
    log_.Warn("service: the settings file was not written", "error", confirmed);
  }
  return std::nullopt;
}

proto::Error Service::StartAgain(const proto::KillSwitch& kill_switch,
                                 const std::optional<Error>& firewall) {
  log_.Error("service: the settings could not be read and were started again", "killSwitch",
             kill_switch.String(), "firewall", firewall);
  // A failed save is only logged. The error below is returned either way, since the old settings
  // are lost in both cases.
  if (Result<> recovered = store_.Recover(kill_switch); !recovered) {
    log_.Error("service: the new settings were not saved", "error", recovered);
  }
  return {"settings_damaged",
          "the settings could not be read and were started again; the kill switch is " +
              Quote(kill_switch.String())};
}

Result<> Service::Run(const Context& ctx, os::Listener& listener) {
  // Run needs a context of its own, so that the loops can be stopped when serving ends by itself
  // while ctx is still live.
  CancelContext run(ctx);
  // Room for one result lets the accept thread leave its outcome and finish without anyone
  // receiving at that moment.
  Channel<Result<>> served(1);
  std::optional<Result<>> outcome;
  {
    TaskGroup loops;
    loops.Go("tunnel.loop", [this, &run] { ctl_->Run(run); });
    loops.Go("service.refresh", [this, &run] { RefreshLoop(run); });

    // Clients wait until there is a state to show them.
    Thread serving("ipc.accept", [this, &run, &listener, &served] {
      if (Select(run, ctl_->Ready()).Is(run)) {
        served.Send(Result<>());
      } else {
        served.Send(ipc_->Serve(listener));
      }
    });

    Select(ctx, served.Receiving(outcome));
    // The select above has taken the result out of the channel. Something is put back so that the
    // Receive at the end finds a value in this case too and does not wait for ever.
    if (outcome) served.TrySend(Result<>());

    run.Cancel();
    ctx_.Cancel();
    // The loops and the background work have to be over before the last flush, so that no later
    // change to the session is left unsaved. Background work is waited for after the pipe has
    // closed, when clients can no longer start more.
    loops.Wait();
    ipc_->Close();
    background_.Wait();
    if (Result<> flushed = backend_->Flush(); !flushed) {
      log_.Error("account: the logout is still not saved", "error", flushed);
    }
    listener.Close();
    served.Receive();
  }
  // Only an end of serving that came before the shutdown is reported. What Serve returns because
  // the pipe was closed here is dropped, and Run succeeds.
  if (outcome) return *std::move(outcome);
  return {};
}

void Service::RefreshLoop(const Context& ctx) {
  ReadAccount(ctx, false);
  // Looking five times per refresh_app keeps a refresh from being late by more than a fifth of it:
  // with the defaults, a check every minute for a limit of 5 min.
  Ticker check(clock_, o_.pace.refresh_app / 5);
  Ticker retry(clock_, o_.pace.retry);
  for (;;) {
    const Chosen chosen = Select(ctx, check, retry);
    if (chosen.Is(ctx)) return;
    if (chosen.Is(retry)) {
      // A failure needs no handling here because the next tick tries again; Run logs the one that
      // remains at the end.
      backend_->Flush().IgnoreError();
      continue;
    }
    // The limit is chosen anew at each check. If the account was read 12 min ago and the first app
    // connects, the limit drops from 30 to 5 min and the next check reads it.
    const Duration limit = ipc_->Apps() > 0 ? o_.pace.refresh_app : o_.pace.refresh;
    Instant read_at;
    {
      const std::lock_guard lock(mu_);
      read_at = account_at_;
    }
    if (clock_.Since(read_at) >= limit) ReadAccount(ctx, false);
  }
}

Result<std::vector<backend::Server>> Service::Servers(const Context& ctx, bool refresh) {
  std::optional<std::vector<backend::Server>> cached;
  Instant cached_at;
  {
    const std::lock_guard lock(mu_);
    cached = servers_;
    cached_at = servers_at_;
  }
  if (cached && !refresh && clock_.Since(cached_at) < kServersFresh) return *cached;

  Result<std::vector<backend::Server>> fetched = backend_->Servers(ctx);
  if (!fetched) {
    // A failed fetch falls back on the old list only if the caller did not insist. With a list 20
    // min old, a plain request gets that list and a refresh gets the error.
    if (!cached || refresh) return fetched.error();
    return *cached;
  }
  bool differs = false;
  {
    const std::lock_guard lock(mu_);
    // The comparison is with the list as it is now, not with the copy from above, because another
    // call may have stored one during the fetch. The time is renewed even if nothing differs, so
    // the list counts as fresh again.
    differs = !servers_ || *servers_ != *fetched;
    servers_ = *fetched;
    servers_at_ = clock_.Now();
  }
  // Sent after the lock is released, so that writing to clients holds up nobody who needs the
  // cache. The first list counts as a change.
  if (differs) {
    ipc_->Broadcast("servers", json::Encode(proto::ServersResult{.servers = Shown(*fetched)}));
  }
  return fetched;
}

Result<backend::ConnectServer> Service::RequestServer(const Context& ctx,
                                                      const std::string& nas_identifier,
                                                      const proto::Protocol& protocol) {
  Result<backend::ConnectServer> granted =
      backend_->RequestServer(ctx, nas_identifier, protocol.String());
  if (!granted) {
    // The controller reads the pipe's error; the account API's answer stays findable below it.
    const proto::Error shown = backend::ProtoError(granted.error());
    return Error::With(shown.code + ": " + shown.message, shown, granted.error());
  }
  return granted;
}

}  // namespace brindlex::service
