#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/time.h"
#include "brindlewg/device/keypair.h"
#include "brindlewg/device/keys.h"
#include "brindlewg/device/messages.h"
#include "brindlewg/device/transcript.h"
#include "brindlewg/tai64n/timestamp.h"

namespace brindlex::device {

// A message that does not belong to this handshake. Anyone can send one, so it is not worth a log
// line of its own.
inline const Error kErrNotAuthentic{"message is not authentic"};

// An initiation, read as far as the key that its sender claims to have.
struct OpenedInitiation {
  static std::optional<OpenedInitiation> Open(const Identity& own,
                                              const MessageInitiation& message);

  MessageInitiation message;
  NoisePublicKey sender_key{};
  Transcript transcript;
};

// The Noise IKpsk2 exchange with one peer, in either role. It does no I/O, and leaves the type and
// the MACs of a message to its caller. A step that fails changes nothing. One thread at a time.
class Handshake {
 public:
  Handshake(const Identity& own, const NoisePublicKey& remote_static);

  // Also abandons the exchange in progress.
  void SetIdentity(const Identity& own);

  void set_preshared_key(const NoisePresharedKey& key) { preshared_key_ = key; }
  const NoisePresharedKey& preshared_key() const { return preshared_key_; }

  // The initiator's steps. A new initiation replaces whatever was in progress.
  Result<MessageInitiation> CreateInitiation(uint32_t local_index, WallTime now);
  Result<> ConsumeResponse(const MessageResponse& message);

  // The responder's steps. Replayed initiations and floods of them are refused.
  Result<> ConsumeInitiation(const OpenedInitiation& initiation, Instant now);
  Result<MessageResponse> CreateResponse(uint32_t local_index);

  // Turns a finished exchange into its keypair, and clears it.
  Result<std::shared_ptr<Keypair>> BeginSymmetricSession(Instant now);

  // Wipes the exchange in progress.
  void Clear() { exchange_ = {}; }

 private:
  enum class State {
    kZeroed,
    kInitiationCreated,
    kInitiationConsumed,
    kResponseCreated,
    kResponseConsumed,
  };

  struct Exchange {
    State state = State::kZeroed;
    Transcript transcript;
    NoisePrivateKey local_ephemeral;
    NoisePublicKey remote_ephemeral{};
    uint32_t local_index = 0;
    uint32_t remote_index = 0;
  };

  const NoisePublicKey remote_static_;
  Identity own_;
  std::optional<crypto::Secret<32>> precomputed_static_static_;
  NoisePresharedKey preshared_key_;

  Exchange exchange_;
  tai64n::Timestamp last_timestamp_;
  Instant last_initiation_consumption_;
};

}  // namespace brindlex::device
