#include "desktop/service/internal/session/manager.h"

#include "base/codec.h"
#include "base/crypto/ml_kem.h"

namespace brindlex::session {
namespace {

constexpr const char* kKem = "ML-KEM-1024";

bool FailedWith(const Result<Established>& login, Kind kind) {
  return !login && KindOf(login.error()) == kind;
}

Result<secret::String> PresharedKey(const crypto::MlKemKey& key, const PQAnswer& answer) {
  constexpr Kind kKind = Kind::kUnexpectedAnswer;
  if (answer.kem != kKem) return Failure(kKind, "post-quantum answer for another KEM");

  const Result<ByteVector> ciphertext = Base64Decode(answer.ciphertext);
  if (!ciphertext) return Failure(kKind, "post-quantum ciphertext is not base64");

  const std::optional<crypto::Secret<32>> shared = key.Decapsulate(*ciphertext);
  if (!shared) return Failure(kKind, "post-quantum ciphertext is invalid");
  return secret::String(Base64Encode(*shared));
}

}  // namespace

Manager::Manager(std::shared_ptr<Api> api, KeyStore& keys, std::string account, secret::String otp,
                 bool pq)
    : api_(std::move(api)),
      keys_(keys),
      account_(std::move(account)),
      otp_(std::move(otp)),
      pq_(pq) {}

Result<Established> Manager::Establish(const Context& ctx) {
  ASSIGN_OR_RETURN(KeyPair keys, keys_.KeyPair(account_));
  Result<Established> login = Login(ctx, keys);
  if (FailedWith(login, Kind::kKeyInUse)) {
    ASSIGN_OR_RETURN(keys, keys_.ReplaceKeyPair(account_));
    login = Login(ctx, keys);
  }
  if (!login) return login;

  const std::lock_guard lock(mutex_);
  psk_ = login->preshared_key;
  psk_owner_ = psk_.empty() ? "" : keys.public_key;
  return login;
}

Result<Established> Manager::Login(const Context& ctx, const KeyPair& keys) {
  std::unique_lock lock(mutex_);
  const secret::String remembered = psk_owner_ == keys.public_key ? psk_ : secret::String();
  const bool may_offer = pq_ && !node_refuses_pq_;
  lock.unlock();

  if (!may_offer) return Send(ctx, keys);

  // A new preshared key would interrupt the running tunnel, so first ask after the old one.
  if (!remembered.empty()) {
    ASSIGN_OR_RETURN(Established renewed, Send(ctx, keys));
    if (renewed.session.post_quantum) {
      renewed.preshared_key = remembered;
      return renewed;
    }
  }
  return LoginWithOffer(ctx, keys);
}

Result<Established> Manager::LoginWithOffer(const Context& ctx, const KeyPair& keys) {
  const crypto::MlKemKey key(crypto::MlKem::k1024);
  Result<Established> login = Send(ctx, keys, PQOffer{kKem, Base64Encode(key.EncapsulationKey())});

  if (FailedWith(login, Kind::kRequestRefused)) {
    {
      const std::lock_guard lock(mutex_);
      node_refuses_pq_ = true;
    }
    return Send(ctx, keys);
  }

  if (login && login->session.pq) {
    ASSIGN_OR_RETURN(login->preshared_key, PresharedKey(key, *login->session.pq));
  }
  return login;
}

Result<Established> Manager::Send(const Context& ctx, const KeyPair& keys,
                                  const std::optional<PQOffer>& offer) {
  ASSIGN_OR_RETURN(Session session, api_->Login(ctx, otp_, keys.public_key, offer));

  // The node has a session now, which Logout must be able to end whatever comes of it here.
  const std::lock_guard lock(mutex_);
  token_ = session.session_token;
  return Established{.session = std::move(session), .keys = keys};
}

bool Manager::PostQuantum() const {
  const std::lock_guard lock(mutex_);
  return !psk_.empty();
}

bool Manager::Logout(const Context& ctx) {
  std::unique_lock lock(mutex_);
  const secret::String token = token_;
  lock.unlock();

  if (token.empty() || !api_->Logout(ctx, token)) return false;

  lock.lock();
  if (token_ == token) token_ = {};
  return true;
}

}  // namespace brindlex::session
