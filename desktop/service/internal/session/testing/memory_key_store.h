#pragma once

#include <map>
#include <mutex>

#include "desktop/service/internal/session/keys.h"

namespace brindlex::session {

// Keeps key pairs in memory. Safe on any thread.
class MemoryKeyStore final : public KeyStore {
 public:
  Result<session::KeyPair> KeyPair(const std::string& account) override {
    const std::lock_guard lock(mutex_);
    return pairs_.try_emplace(account, NewKeyPair()).first->second;
  }

  Result<session::KeyPair> ReplaceKeyPair(const std::string& account) override {
    const std::lock_guard lock(mutex_);
    return pairs_[account] = NewKeyPair();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, session::KeyPair> pairs_;
};

}  // namespace brindlex::session
