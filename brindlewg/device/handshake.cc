#include "brindlewg/device/handshake.h"

namespace brindlex::device {
namespace {

// Initiations from one peer that come closer together than this are a flood.
constexpr Duration kInitiationRate = 20ms;

const Error kErrInvalidPublicKey{"invalid public key"};

// In the order of Handshake::State.
constexpr std::array kStateNames = {"handshakeZeroed", "handshakeInitiationCreated",
                                    "handshakeInitiationConsumed", "handshakeResponseCreated",
                                    "handshakeResponseConsumed"};

}  // namespace

std::optional<OpenedInitiation> OpenedInitiation::Open(const Identity& own,
                                                       const MessageInitiation& message) {
  OpenedInitiation opened{.message = message, .transcript = Transcript::Begin(own.public_key)};
  opened.transcript.MixEphemeral(message.ephemeral);
  if (!opened.transcript.MixSharedSecret(own.private_key, message.ephemeral) ||
      !opened.transcript.Open(message.static_key, opened.sender_key)) {
    return std::nullopt;
  }
  return opened;
}

Handshake::Handshake(const Identity& own, const NoisePublicKey& remote_static)
    : remote_static_(remote_static) {
  SetIdentity(own);
}

void Handshake::SetIdentity(const Identity& own) {
  own_ = own;
  // The zero key, which stands for none, would otherwise work as a key that everybody knows.
  precomputed_static_static_ =
      own.private_key.IsZero() ? std::nullopt : crypto::X25519(own.private_key, remote_static_);
  Clear();
}

Result<MessageInitiation> Handshake::CreateInitiation(uint32_t local_index, WallTime now) {
  if (!precomputed_static_static_) return kErrInvalidPublicKey;

  const NoisePrivateKey ephemeral = crypto::NewX25519Key();
  MessageInitiation message{.sender = local_index, .ephemeral = crypto::X25519PublicKey(ephemeral)};

  Transcript transcript = Transcript::Begin(remote_static_);
  transcript.MixEphemeral(message.ephemeral);
  if (!transcript.MixSharedSecret(ephemeral, remote_static_)) return kErrInvalidPublicKey;
  transcript.Seal(own_.public_key, message.static_key);
  transcript.MixKey(*precomputed_static_static_);
  transcript.Seal(tai64n::Timestamp::At(now).bytes, message.timestamp);

  exchange_ = {.state = State::kInitiationCreated,
               .transcript = transcript,
               .local_ephemeral = ephemeral,
               .local_index = local_index};
  return message;
}

Result<> Handshake::ConsumeInitiation(const OpenedInitiation& initiation, Instant now) {
  if (!precomputed_static_static_) return kErrNotAuthentic;

  Transcript transcript = initiation.transcript;
  tai64n::Timestamp stamp;
  transcript.MixKey(*precomputed_static_static_);
  if (!transcript.Open(initiation.message.timestamp, stamp.bytes)) return kErrNotAuthentic;

  if (!stamp.After(last_timestamp_)) return Errorf("handshake replay @ {}", stamp.String());
  if (now - last_initiation_consumption_ <= kInitiationRate) return Error("handshake flood");

  last_timestamp_ = stamp;
  last_initiation_consumption_ = now;
  exchange_ = {.state = State::kInitiationConsumed,
               .transcript = transcript,
               .local_ephemeral = {},
               .remote_ephemeral = initiation.message.ephemeral,
               .remote_index = initiation.message.sender};
  return {};
}

Result<MessageResponse> Handshake::CreateResponse(uint32_t local_index) {
  if (exchange_.state != State::kInitiationConsumed) {
    return Error("handshake initiation must be consumed first");
  }

  const NoisePrivateKey ephemeral = crypto::NewX25519Key();
  MessageResponse message{.sender = local_index,
                          .receiver = exchange_.remote_index,
                          .ephemeral = crypto::X25519PublicKey(ephemeral)};

  Transcript transcript = exchange_.transcript;
  transcript.MixEphemeral(message.ephemeral);
  if (!transcript.MixSharedSecret(ephemeral, exchange_.remote_ephemeral) ||
      !transcript.MixSharedSecret(ephemeral, remote_static_)) {
    return kErrInvalidPublicKey;
  }
  transcript.MixPresharedKey(preshared_key_);
  transcript.Seal({}, message.empty);

  exchange_.state = State::kResponseCreated;
  exchange_.transcript = transcript;
  exchange_.local_index = local_index;
  return message;
}

Result<> Handshake::ConsumeResponse(const MessageResponse& message) {
  if (exchange_.state != State::kInitiationCreated || message.receiver != exchange_.local_index) {
    return kErrNotAuthentic;
  }

  Transcript transcript = exchange_.transcript;
  transcript.MixEphemeral(message.ephemeral);
  if (!transcript.MixSharedSecret(exchange_.local_ephemeral, message.ephemeral) ||
      !transcript.MixSharedSecret(own_.private_key, message.ephemeral)) {
    return kErrNotAuthentic;
  }
  transcript.MixPresharedKey(preshared_key_);
  if (!transcript.Open(message.empty, {})) return kErrNotAuthentic;

  exchange_.state = State::kResponseConsumed;
  exchange_.transcript = transcript;
  exchange_.remote_index = message.sender;
  return {};
}

Result<std::shared_ptr<Keypair>> Handshake::BeginSymmetricSession(Instant now) {
  const bool is_initiator = exchange_.state == State::kResponseConsumed;
  if (!is_initiator && exchange_.state != State::kResponseCreated) {
    return Errorf("invalid state for keypair derivation: {}",
                  kStateNames[static_cast<size_t>(exchange_.state)]);
  }

  const auto [initiator_key, responder_key] = exchange_.transcript.Split();
  auto keypair = std::make_shared<Keypair>();
  keypair->send = is_initiator ? initiator_key : responder_key;
  keypair->receive = is_initiator ? responder_key : initiator_key;
  keypair->is_initiator = is_initiator;
  keypair->created = now;
  keypair->local_index = exchange_.local_index;
  keypair->remote_index = exchange_.remote_index;

  Clear();
  return keypair;
}

}  // namespace brindlex::device
