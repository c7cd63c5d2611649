#include "desktop/service/internal/store/secrets.h"

#include "base/json.h"

namespace brindlex::store {
namespace {

// Holds plain strings, because a secret::String would be written as its redaction mark.
struct DiskSecrets {
  std::string user_id;
  std::string access_token;
  std::string refresh_token;
  WallTime expires_at;
  std::string trusted_device;
  std::string account_session;
  std::string account_id;
  std::map<std::string, std::string> tunnel_keys;
  std::string vless_id;

  void Describe(json::Fields& field) {
    field("userId", user_id, json::kOmitEmpty);
    field("accessToken", access_token, json::kOmitEmpty);
    field("refreshToken", refresh_token, json::kOmitEmpty);
    field("expiresAt", expires_at, json::kOmitEmpty);
    field("trustedDevice", trusted_device, json::kOmitEmpty);
    field("accountSession", account_session, json::kOmitEmpty);
    field("accountId", account_id, json::kOmitEmpty);
    field("tunnelKeys", tunnel_keys, json::kOmitEmpty);
    field("vlessId", vless_id, json::kOmitEmpty);
  }
};

}  // namespace

Result<ByteVector> SealSecrets(os::Protector& protector, const Secrets& secrets) {
  DiskSecrets disk{
      .user_id = secrets.user_id,
      .access_token = secrets.access_token.Reveal(),
      .refresh_token = secrets.refresh_token.Reveal(),
      .expires_at = secrets.expires_at,
      .trusted_device = secrets.trusted_device.Reveal(),
      .account_session = secrets.account_session.Reveal(),
      .account_id = secrets.account_id,
      .vless_id = secrets.vless_id.Reveal(),
  };
  for (const auto& [account, key] : secrets.tunnel_keys) disk.tunnel_keys[account] = key.Reveal();
  return protector.Protect(AsBytes(json::Marshal(disk)));
}

Result<Secrets> UnsealSecrets(os::Protector& protector, Bytes sealed) {
  ASSIGN_OR_RETURN(const ByteVector plain, protector.Unprotect(sealed));
  ASSIGN_OR_RETURN(const DiskSecrets disk, json::Unmarshal<DiskSecrets>(AsText(plain)));

  Secrets secrets{
      .user_id = disk.user_id,
      .access_token = secret::String(disk.access_token),
      .refresh_token = secret::String(disk.refresh_token),
      .expires_at = disk.expires_at,
      .account_session = secret::String(disk.account_session),
      .trusted_device = secret::String(disk.trusted_device),
      .account_id = disk.account_id,
      .vless_id = secret::String(disk.vless_id),
  };
  for (const auto& [account, key] : disk.tunnel_keys) secrets.tunnel_keys.emplace(account, key);
  return secrets;
}

}  // namespace brindlex::store
