#pragma once

#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/crypto/secret.h"
#include "brindlewg/device/keys.h"
#include "brindlewg/device/messages.h"

// Every initiation and response ends in two MACs. The first shows that the sender knows the
// receiver's public key. The second is made with a cookie, shows that the sender can receive at its
// address, and is demanded only under load. A `message` below is a whole initiation or response.
namespace brindlex::device {

// The two keys that follow from the receiver's public key.
struct CookieKeys {
  static CookieKeys For(const NoisePublicKey& receiver);

  std::array<uint8_t, 32> mac1{};
  std::array<uint8_t, 32> encryption{};
};

// The receiving side, one for each device. Safe on any thread.
class CookieChecker {
 public:
  explicit CookieChecker(Clock& clock) : clock_(clock) {}

  // Takes on the device's public key, and voids every cookie given out.
  void Init(const NoisePublicKey& own_key);

  bool CheckMAC1(Bytes message) const;
  bool CheckMAC2(Bytes message, Bytes source) const;

  // The answer that gives `source` its cookie. The caller sets the type.
  MessageCookieReply CreateReply(Bytes message, Bytes source);

 private:
  struct State {
    CookieKeys keys;
    crypto::Secret<32> secret;
    Instant secret_set;
  };

  // A copy, so that a flood's hashing is done outside the lock.
  State Load() const;

  Clock& clock_;
  mutable std::mutex mutex_;
  State state_;
};

// The sending side, one for each peer. Safe on any thread.
class CookieGenerator {
 public:
  CookieGenerator(Clock& clock, const NoisePublicKey& peer_key)
      : clock_(clock), keys_(CookieKeys::For(peer_key)) {}

  // Fills in the first MAC, and the second while there is a fresh cookie.
  void AddMacs(MutableBytes message);

  // Keeps the cookie if the reply answers the last message sent.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  Clock& clock_;
  const CookieKeys keys_;

  std::mutex mutex_;
  std::optional<Mac> last_mac1_;
  crypto::Secret<16> cookie_;
  Instant cookie_set_;
};

}  // namespace brindlex::device
