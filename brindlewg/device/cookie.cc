#include "brindlewg/device/cookie.h"

#include <algorithm>

#include "base/crypto/chacha20.h"
#include "base/crypto/hash.h"
#include "base/random.h"

namespace brindlex::device {
namespace {

constexpr Duration kCookieLifetime = 120s;
constexpr size_t kMacSize = sizeof(Mac);

template <typename View>
View Mac1Field(View message) {
  return message.last(2 * kMacSize).first(kMacSize);
}

Mac ComputeMac1(Bytes key, Bytes message) {
  return crypto::Blake2sMac128(key, message.first(message.size() - 2 * kMacSize));
}

Mac ComputeMac2(Bytes cookie, Bytes message) {
  return crypto::Blake2sMac128(cookie, message.first(message.size() - kMacSize));
}

}  // namespace

CookieKeys CookieKeys::For(const NoisePublicKey& receiver) {
  return {.mac1 = crypto::Blake2s({AsBytes("mac1----"), receiver}),
          .encryption = crypto::Blake2s({AsBytes("cookie--"), receiver})};
}

void CookieChecker::Init(const NoisePublicKey& own_key) {
  const std::lock_guard lock(mutex_);
  state_.keys = CookieKeys::For(own_key);
  state_.secret_set = {};
}

CookieChecker::State CookieChecker::Load() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

bool CookieChecker::CheckMAC1(Bytes message) const {
  return crypto::ConstantTimeEqual(ComputeMac1(Load().keys.mac1, message), Mac1Field(message));
}

bool CookieChecker::CheckMAC2(Bytes message, Bytes source) const {
  const State state = Load();
  if (clock_.Since(state.secret_set) > kCookieLifetime) return false;

  const Mac cookie = crypto::Blake2sMac128(state.secret, source);
  return crypto::ConstantTimeEqual(ComputeMac2(cookie, message), message.last(kMacSize));
}

MessageCookieReply CookieChecker::CreateReply(Bytes message, Bytes source) {
  std::unique_lock lock(mutex_);
  if (clock_.Since(state_.secret_set) > kCookieLifetime) {
    RandomBytes(state_.secret);
    state_.secret_set = clock_.Now();
  }
  const State state = state_;
  lock.unlock();

  MessageCookieReply reply;
  reply.receiver = LoadLittle<uint32_t>(message.subspan(offsetof(MessageInitiation, sender)));
  RandomBytes(reply.nonce);
  crypto::XChaChaSeal(state.keys.encryption, reply.nonce,
                      crypto::Blake2sMac128(state.secret, source), Mac1Field(message),
                      reply.cookie);
  return reply;
}

void CookieGenerator::AddMacs(MutableBytes message) {
  const std::lock_guard lock(mutex_);
  last_mac1_ = ComputeMac1(keys_.mac1, message);
  std::ranges::copy(*last_mac1_, Mac1Field(message).begin());

  if (clock_.Since(cookie_set_) > kCookieLifetime) return;
  std::ranges::copy(ComputeMac2(cookie_, message), message.last(kMacSize).begin());
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  const std::lock_guard lock(mutex_);
  crypto::Secret<16> cookie;
  if (!last_mac1_ ||
      !crypto::XChaChaOpen(keys_.encryption, reply.nonce, reply.cookie, *last_mac1_, cookie)) {
    return false;
  }

  cookie_ = cookie;
  cookie_set_ = clock_.Now();
  return true;
}

}  // namespace brindlex::device
