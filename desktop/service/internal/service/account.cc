// One view of who is signed in, shared by every client and by the connection controller.
//
// Answers of the account API arrive late and in any order. Each read takes a ticket, the pair of
// the identity's epoch and a number; its answer is cached only while the epoch is the same and no
// answer of a later ticket is cached. Every change of identity starts a new epoch, under
// `identity_`, after the connection has been stopped for it.

#include "base/cleanup.h"
#include "desktop/service/internal/service/service.h"

namespace brindlex::service {

// The flag tells the two kinds of empty account apart: with true nobody is signed in, with false
// that is not known yet.
std::pair<std::optional<proto::Account>, bool> Service::CachedAccount() {
  const std::lock_guard lock(mu_);
  return {account_, account_known_};
}

// Numbers go on rising across epochs, so a later ticket has the higher number whatever the
// identity.
Service::Ticket Service::NewTicket() {
  const std::lock_guard lock(mu_);
  return {.epoch = epoch_, .number = ++asked_};
}

// Counts sign-ins and calls of Leave that go through. SessionLost starts a new epoch but leaves
// this count alone, so it does not cancel a sign-in that is under way.
uint64_t Service::Generation() {
  const std::lock_guard lock(mu_);
  return gen_;
}

void Service::BroadcastAccountLocked(const std::optional<proto::Account>& account) {
  ipc_->Broadcast("account", account ? json::Encode(*account) : json::Value(nullptr));
}

std::optional<proto::Account> Service::Show(Ticket ticket, const proto::Account& account,
                                            bool force) {
  const std::lock_guard lock(mu_);
  // With tickets 4 and 5 out and 5 answered first, shown_ is 5 and the answer to 4 is dropped. The
  // caller then gets the cached account, which may be empty, instead of its own answer.
  if (ticket.epoch != epoch_ || ticket.number < shown_) return account_;
  const bool differs = !account_known_ || account_ != account;
  account_ = account;
  account_known_ = true;
  account_at_ = clock_.Now();
  shown_ = ticket.number;
  if (differs || force) BroadcastAccountLocked(account_);
  return account_;
}

// Applies a change that the backend has already made to the cached account, which saves a read.
// With nothing cached there is nothing to edit, so the account is read instead, after mu_ is
// released because ReadAccount locks it.
void Service::Changed(const Context& ctx, Ticket ticket,
                      const std::function<void(proto::Account&)>& change) {
  {
    const std::lock_guard lock(mu_);
    if (ticket.epoch != epoch_) return;
    if (account_) {
      proto::Account changed = *account_;
      change(changed);
      account_ = std::move(changed);
      // A fresh number outdates the reads still under way: if asked_ was 7, shown_ becomes 8, and
      // the answer to ticket 6 or 7 cannot bring back the state before the change.
      shown_ = ++asked_;
      BroadcastAccountLocked(account_);
      return;
    }
  }
  ReadAccount(ctx, true);
}

Service::AccountRead Service::ReadAccount(const Context& ctx, bool force) {
  // The ticket is taken before the request, so that a change of identity during the request makes
  // the answer stale.
  const Ticket ticket = NewTicket();
  // Without a session the result holds neither an account nor an error, and callers have to handle
  // that case.
  if (!backend_->SignedIn()) {
    SessionLost();
    return {};
  }
  const Result<proto::Account> account = backend_->Account(ctx);
  if (!account) return {.error = AccountError(account.error())};
  return {.account = Show(ticket, *account, force)};
}

// Turns a backend failure into one for the client and brings the shared state in line with it.
// SessionLost locks `identity_` itself, and Unverified locks mu_.
proto::Error Service::AccountError(const Error& error) {
  const proto::Error shown = backend::ProtoError(error);
  if (shown.code == "not_signed_in") SessionLost();
  if (shown.code == "email_not_verified") Unverified();
  return shown;
}

void Service::Unverified() {
  const std::lock_guard lock(mu_);
  if (!account_ || !account_->email_verified) return;
  proto::Account changed = *account_;
  changed.email_verified = false;
  account_ = std::move(changed);
  // As in Changed, reads that began earlier can no longer set the email back to verified.
  shown_ = ++asked_;
  BroadcastAccountLocked(account_);
}

// Needs mu_ held. Clients are told unless they already know that nobody is signed in and that
// stays so.
void Service::NewEpochLocked(bool signed_in, std::optional<proto::Account> account) {
  const bool announce = !(account_known_ && !account_ && !account);
  ++epoch_;
  signed_in_ = signed_in;
  account_ = std::move(account);
  account_known_ = true;
  account_at_ = clock_.Now();
  // Answers from the old epoch fail the epoch check, and the next ticket, asked_ + 1, is above
  // this mark.
  shown_ = asked_;
  if (stop_watch_) std::exchange(stop_watch_, nullptr)();
  if (announce) BroadcastAccountLocked(account_);
}

tunnel::PremiumStatus Service::Premium() {
  const std::lock_guard lock(mu_);
  // Signed out is a definite "no premium"; signed in without a cached account is "not known".
  if (!signed_in_) return {.active = false, .known = true};
  if (account_known_ && account_) return {.active = account_->premium.active, .known = true};
  return {.active = false, .known = false};
}

// Makes the answer of a sign-in the current identity. When it cannot, the new session is ended at
// the backend, and the returned signal fires once that attempt is over; on success both parts are
// empty.
std::pair<Service::Signal, std::optional<proto::Error>> Service::SignIn(
    uint64_t generation, const backend::SignIn& answer) {
  const std::lock_guard identity(identity_);
  // The generation was read when the sign-in began, so a logout since then wins over it.
  if (Generation() != generation) {
    return {EndOnBackend(answer.session_token),
            proto::Error{"not_signed_in", "signed out while the sign-in was on its way"}};
  }
  // Another account must not inherit this one's connection, nor its protection.
  const bool switching = backend_->SignedIn() && backend_->AccountID() != answer.account.id;
  if (switching) ctl_->EndNow(std::nullopt);
  if (Result<> kept = backend_->SetSession(answer.session_token, answer.account.id); !kept) {
    return {EndOnBackend(answer.session_token),
            proto::Error{"internal", "the session was not kept: " + kept.error().text()}};
  }
  if (switching) ctl_->DisconnectNow();
  const std::lock_guard lock(mu_);
  ++gen_;
  NewEpochLocked(true, answer.account);
  return {};
}

// Given a generation, it acts only if that is still the current one, so a late answer about one
// account cannot sign out the next. Without one it ends whatever session there is.
std::optional<proto::Error> Service::Leave(std::optional<uint64_t> generation, bool by_user) {
  const std::lock_guard identity(identity_);
  Signal signal;
  Signal previous;
  {
    const std::lock_guard lock(mu_);
    if (generation && *generation != gen_) return std::nullopt;
    // Raised before the connection is stopped, so a sign-in under way already counts as outdated.
    ++gen_;
    if (by_user) {
      signal = std::make_shared<Event>();
      // Each new signal takes the place of the last and waits for it in Tell, which forms the
      // chain that keeps notices in order.
      previous = std::exchange(leaving_, signal);
    }
  }
  ctl_->DisconnectNow();
  const backend::Client::Dropped dropped = backend_->DropSession();
  if (by_user) Tell(dropped.token, signal, previous);
  {
    const std::lock_guard lock(mu_);
    NewEpochLocked(false, std::nullopt);
  }
  // By now the session is dropped and the new epoch announced, so the error reports only the
  // failed save.
  if (!dropped.saved) {
    log_.Error("account: the logout was not saved", "error", dropped.saved);
    return proto::Error{"internal",
                        "signed out, but that could not be saved: " + dropped.saved.error().text()};
  }
  return std::nullopt;
}

void Service::SessionLost() {
  const std::lock_guard identity(identity_);
  bool signed_in = false;
  bool known = false;
  {
    const std::lock_guard lock(mu_);
    signed_in = signed_in_;
    known = account_known_;
  }
  // Asked under `identity_`, since another sign-in may have finished before this call got the
  // lock.
  if (backend_->SignedIn()) return;
  if (signed_in) {
    ctl_->EndNow(proto::Error{"not_signed_in", "the account was signed out"});
  } else if (known) {
    // Signed out and already known to be so: repeated calls change nothing and start no new epoch.
    return;
  }
  const std::lock_guard lock(mu_);
  NewEpochLocked(false, std::nullopt);
}

Service::Signal Service::EndOnBackend(const secret::String& token) {
  auto signal = std::make_shared<Event>();
  Signal previous;
  {
    const std::lock_guard lock(mu_);
    previous = std::exchange(leaving_, signal);
  }
  Tell(token, signal, std::move(previous));
  return signal;
}

// Notices go out one after another, in the order they were made, and none is repeated.
void Service::Tell(const secret::String& token, const Signal& signal, Signal previous) {
  // There is no session to report, but the signal must still fire, or a sign-in waiting on it
  // would hang.
  if (token.empty()) {
    signal->Set();
    return;
  }
  background_.Go("service.logout", [this, token, signal, previous = std::move(previous)] {
    // Fires on success and failure alike, so a backend that cannot be reached delays the next
    // sign-in but does not block it for good.
    const Cleanup fire([&signal] { signal->Set(); });
    if (previous) previous->Wait();
    // The ten seconds start after the wait for the previous notice, so a slow one does not use
    // them up.
    const CancelContext ctx = WithTimeout(ctx_, clock_, 10s);
    if (Result<> told = backend_->Logout(ctx, token); !told) {
      log_.Warn("account: the backend was not told that a session ended", "code",
                backend::ProtoError(told.error()).code);
    } else if (backend_->SignedIn()) {
      ReadAccount(ctx, false);
    }
  });
}

// After a page of the payment service was handed out, the account is read until its premium
// changes, so that every client hears of the purchase soon.
void Service::WatchPlan(Ticket ticket) {
  const std::lock_guard lock(mu_);
  // The ticket dates from before the page was requested; if the identity changed since, there is
  // no purchase to watch for.
  if (ticket.epoch != epoch_) return;
  if (stop_watch_) std::exchange(stop_watch_, nullptr)();
  auto watch = std::make_shared<CancelContext>(ctx_, clock_, o_.pace.poll_for);
  stop_watch_ = [watch] { watch->Cancel(); };
  // Without a cached account the first successful read sets the baseline, and only a later
  // difference ends the watch.
  std::optional<proto::Premium> baseline;
  if (account_) baseline = account_->premium;
  background_.Go("service.plan", [this, watch, baseline]() mutable {
    const Cleanup stop([&watch] { watch->Cancel(); });
    Ticker poll(clock_, o_.pace.poll);
    // Ends when the watch is cancelled by a new epoch or a newer watch, or when poll_for has run
    // out.
    while (!Select(*watch, poll).Is(*watch)) {
      const AccountRead read = ReadAccount(*watch, false);
      // A failed read does not end the watch; the next tick tries again.
      if (!read.account) continue;
      if (!baseline) {
        baseline = read.account->premium;
      } else if (read.account->premium != *baseline) {
        return;
      }
    }
  });
}

}  // namespace brindlex::service
