#pragma once

#include <string>

#include "desktop/service/internal/session/keys.h"
#include "desktop/service/internal/store/store.h"

namespace brindlex::session {

// Keeps the tunnel keys and the VLESS user id among the service's secrets. A key or id that could
// not be saved is not handed out. Safe on any thread.
class StoreKeys final : public KeyStore {
 public:
  // `store` must outlive this.
  explicit StoreKeys(store::Store& store) : store_(store) {}

  Result<session::KeyPair> KeyPair(const std::string& account) override;
  Result<session::KeyPair> ReplaceKeyPair(const std::string& account) override;

  // This device's VLESS user id, which is made and stored on first use.
  Result<secret::String> VLESSID();

 private:
  store::Store& store_;
};

}  // namespace brindlex::session
