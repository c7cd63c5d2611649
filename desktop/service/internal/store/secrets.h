#pragma once

#include <map>
#include <string>

#include "base/bytes.h"
#include "base/time.h"
#include "desktop/service/internal/secret/string.h"
#include "os/protector.h"

namespace brindlex::store {

// The credentials of the device and of the signed-in account.
struct Secrets {
  std::string user_id;  // the device's id at the account API
  secret::String access_token;
  secret::String refresh_token;
  WallTime expires_at;  // of the access token
  secret::String account_session;
  secret::String trusted_device;
  std::string account_id;
  std::map<std::string, secret::String> tunnel_keys;  // by account key
  secret::String vless_id;

  bool operator==(const Secrets&) const = default;
};

// To and from the content of the secrets file.
Result<ByteVector> SealSecrets(os::Protector& protector, const Secrets& secrets);
Result<Secrets> UnsealSecrets(os::Protector& protector, Bytes sealed);

}  // namespace brindlex::store
