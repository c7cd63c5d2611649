#include "desktop/service/internal/session/store_keys.h"

namespace brindlex::session {

Result<KeyPair> StoreKeys::KeyPair(const std::string& account) {
  const secret::String private_key = store_.Secrets().tunnel_keys[account];
  const Result<std::string> public_key = PublicKey(private_key);
  if (!public_key) return ReplaceKeyPair(account);
  return session::KeyPair{private_key, *public_key};
}

Result<KeyPair> StoreKeys::ReplaceKeyPair(const std::string& account) {
  session::KeyPair pair = NewKeyPair();
  RETURN_IF_ERROR(store_.UpdateSecrets(
      [&](store::Secrets& secrets) { secrets.tunnel_keys[account] = pair.private_key; }));
  return pair;
}

Result<secret::String> StoreKeys::VLESSID() {
  secret::String id = store_.Secrets().vless_id;
  if (!id.empty()) return id;

  // Of two first users, both get the id that was stored.
  RETURN_IF_ERROR(store_.UpdateSecrets([&](store::Secrets& secrets) {
    if (secrets.vless_id.empty()) secrets.vless_id = NewVLESSID();
    id = secrets.vless_id;
  }));
  return id;
}

}  // namespace brindlex::session
