#include "desktop/service/internal/backend/credentials.h"

namespace brindlex::backend {

Tokens Credentials::Read() const {
  // In this order: the hold is lifted only after the save, so a reader that finds none finds the
  // store signed out too, and never sees the session come back.
  const secret::String dropped = held_sign_out();
  Tokens tokens = store_.Tokens();

  if (!dropped.empty() && tokens.account_session == dropped) {
    tokens.account_session = {};
    tokens.account_id.clear();
  }
  return tokens;
}

Credentials::Outcome Credentials::Update(const Change& change) {
  const std::lock_guard lock(update_mutex_);

  const Tokens before = Read();
  Tokens after = before;
  change(after);
  if (after.account_session.empty()) after.account_id.clear();
  if (after == before && held_sign_out().empty()) return {};

  const bool was_signed_in = !before.account_session.empty();
  if (Result<> saved = store_.SaveTokens(after); !saved) {
    const bool signed_out = was_signed_in && after.account_session.empty();
    if (signed_out) Hold(before.account_session);
    return {.session_ended = signed_out, .saved = std::move(saved)};
  }

  Hold({});
  return {.session_ended = was_signed_in && after.account_session != before.account_session};
}

Result<> Credentials::Flush() {
  if (held_sign_out().empty()) return {};
  return Update([](Tokens&) {}).saved;
}

secret::String Credentials::held_sign_out() const {
  const std::lock_guard lock(dropped_mutex_);
  return dropped_;
}

void Credentials::Hold(secret::String session) {
  const std::lock_guard lock(dropped_mutex_);
  dropped_ = std::move(session);
}

}  // namespace brindlex::backend
