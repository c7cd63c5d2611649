#pragma once

#include <functional>
#include <mutex>

#include "desktop/service/internal/backend/options.h"

namespace brindlex::backend {

// The stored tokens, plus the one thing the store may not know: a sign-out that could not be saved
// is held here, and is in force all the same. Safe on any thread.
class Credentials {
 public:
  using Change = std::function<void(Tokens&)>;

  // A change can end the account session even though it was not saved.
  struct Outcome {
    bool session_ended = false;
    Result<> saved = {};
  };

  // `store` must outlive this.
  explicit Credentials(TokenStore& store) : store_(store) {}

  Tokens Read() const;

  // Reads, changes and saves in one step, so that concurrent changes keep each other's fields.
  Outcome Update(const Change& change);

  // Saves a held sign-out, if there is one.
  Result<> Flush();

 private:
  secret::String held_sign_out() const;
  void Hold(secret::String session);

  TokenStore& store_;

  // Held across a save, which readers must not have to wait for.
  std::mutex update_mutex_;

  mutable std::mutex dropped_mutex_;
  secret::String dropped_;  // the session that the store still has but that has ended
};

}  // namespace brindlex::backend
