#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/bytes.h"
#include "base/crypto/aead.h"
#include "brindlewg/conn/bind.h"
#include "brindlewg/device/keys.h"

// The four messages, laid out as they are on the wire before shaping.
namespace brindlex::device {

static_assert(std::endian::native == std::endian::little, "integers are copied as they are");

enum class MessageKind { kInitiation, kResponse, kCookieReply, kTransport };
inline constexpr std::array kMessageKinds = {MessageKind::kInitiation, MessageKind::kResponse,
                                             MessageKind::kCookieReply, MessageKind::kTransport};

using Mac = std::array<uint8_t, 16>;

template <size_t Size>
using Sealed = std::array<uint8_t, Size + crypto::kAeadTagSize>;

struct MessageInitiation {
  uint32_t type = 0;
  uint32_t sender = 0;
  NoisePublicKey ephemeral{};
  Sealed<32> static_key{};
  Sealed<12> timestamp{};
  Mac mac1{};
  Mac mac2{};
};

struct MessageResponse {
  uint32_t type = 0;
  uint32_t sender = 0;
  uint32_t receiver = 0;
  NoisePublicKey ephemeral{};
  Sealed<0> empty{};
  Mac mac1{};
  Mac mac2{};
};

struct MessageCookieReply {
  uint32_t type = 0;
  uint32_t receiver = 0;
  std::array<uint8_t, 24> nonce{};
  Sealed<16> cookie{};
};

// The sealed packet follows it.
struct TransportHeader {
  uint32_t type = 0;
  uint32_t receiver = 0;
  uint64_t counter = 0;
};

static_assert(sizeof(MessageInitiation) == 148 && sizeof(MessageResponse) == 92);
static_assert(sizeof(MessageCookieReply) == 64 && sizeof(TransportHeader) == 16);

// What a transport message adds to its content: also the size of a keepalive, the smallest message.
inline constexpr size_t kTransportOverhead = sizeof(TransportHeader) + crypto::kAeadTagSize;
inline constexpr size_t kMaxContentSize = conn::kMaxDatagramSize - kTransportOverhead;

// The size of a message of that kind; for transport data, the least.
constexpr size_t MessageSize(MessageKind kind) {
  constexpr std::array kSizes = {sizeof(MessageInitiation), sizeof(MessageResponse),
                                 sizeof(MessageCookieReply), kTransportOverhead};
  return kSizes[static_cast<size_t>(kind)];
}

// A message's own memory, which is its wire form.
template <typename Message>
requires std::has_unique_object_representations_v<Message> MutableBytes
WireBytes(Message& message) {
  return {reinterpret_cast<uint8_t*>(&message), sizeof message};
}

// The message at the front of `bytes`, which must be long enough.
template <typename Message>
Message Decode(Bytes bytes) {
  CHECK(bytes.size() >= sizeof(Message));
  Message message;
  std::memcpy(WireBytes(message).data(), bytes.data(), sizeof message);
  return message;
}

}  // namespace brindlex::device
