#pragma once

#include <mutex>

#include "desktop/service/internal/backend/options.h"

namespace brindlex::backend {

inline const Error kErrDiskFull{"the disk is full"};

// Keeps tokens in memory, and can be made to refuse them. Safe on any thread.
class MemoryTokenStore final : public TokenStore {
 public:
  Result<> SaveTokens(const backend::Tokens& tokens) override {
    const std::lock_guard lock(mutex_);
    if (full_) return kErrDiskFull;
    tokens_ = tokens;
    return {};
  }

  backend::Tokens Tokens() const override {
    const std::lock_guard lock(mutex_);
    return tokens_;
  }

  // While it is full, every save fails with kErrDiskFull.
  void SetFull(bool full) {
    const std::lock_guard lock(mutex_);
    full_ = full;
  }

 private:
  mutable std::mutex mutex_;
  backend::Tokens tokens_;
  bool full_ = false;
};

}  // namespace brindlex::backend
