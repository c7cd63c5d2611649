#include "brindlewg/device/shaping.h"

#include <algorithm>

#include "base/random.h"

namespace brindlex::device {
namespace {

constexpr size_t kPaddingMultiple = 16;

// Uniform in [0, to - from), and 0 if there is no room between them.
size_t DrawBetween(size_t from, size_t to) { return to > from ? RandomBelow(to - from) : 0; }

size_t StandardPadding(size_t size, size_t mtu) {
  const size_t last_unit = mtu != 0 && size > mtu ? size % mtu : size;
  const size_t rounded = (last_unit + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  return (mtu != 0 ? std::min(rounded, mtu) : rounded) - last_unit;
}

Bytes MaskNonce(Bytes datagram) { return datagram.first(crypto::kChaCha20NonceSize); }

}  // namespace

std::optional<MessageKind> Shaping::Classify(Bytes datagram, uint32_t mask) const {
  for (const MessageKind kind : kMessageKinds) {
    const KindShape& shape = of(kind);
    const size_t size = shape.prefix + MessageSize(kind);
    const bool may_be_longer = random_trailers || kind == MessageKind::kTransport;
    if (datagram.size() < size || (datagram.size() > size && !may_be_longer)) continue;

    const uint32_t type = LoadLittle<uint32_t>(datagram.subspan(shape.prefix)) ^ mask;
    if (shape.type.Contains(type)) return kind;
  }
  return std::nullopt;
}

ByteVector Shaping::Frame(MessageKind kind, Bytes message, size_t window) const {
  const size_t prefix = of(kind).prefix;
  const size_t size = prefix + message.size();
  const size_t trailer = random_trailers ? DrawBetween(size, window) : 0;

  ByteVector datagram(size + trailer);
  if (datagram.size() > message.size()) RandomBytes(datagram);

  const MutableBytes body = MutableBytes(datagram).subspan(prefix, message.size());
  std::ranges::copy(message, body.begin());
  if (!header_key.IsZero()) crypto::ChaCha20(header_key).Xor(MaskNonce(datagram), body);
  return datagram;
}

std::vector<ByteVector> Shaping::Preamble(WallTime now) const {
  std::vector<ByteVector> datagrams;
  for (const std::optional<ObfChain>& chain : special_packets) {
    if (chain) datagrams.push_back(chain->Obfuscate({}, now));
  }
  for (uint32_t i = 0; i < junk.count; ++i) {
    RandomBytes(datagrams.emplace_back(junk.min + DrawBetween(junk.min, junk.max)));
  }
  return datagrams;
}

size_t Shaping::ContentPadding(size_t content_size, size_t window, size_t mtu) const {
  const size_t size = of(MessageKind::kTransport).prefix + kTransportOverhead + content_size;
  if (!content_padding.IsZero()) {
    return window > size ? std::min<size_t>(window - size, content_padding.PickOne()) : 0;
  }
  return random_trailers ? DrawBetween(size, window) : StandardPadding(content_size, mtu);
}

std::shared_ptr<const Shaping> ShapingStore::Load() const {
  const std::lock_guard lock(mutex_);
  return current_;
}

void ShapingStore::Update(const std::function<void(Shaping&)>& change) {
  const std::lock_guard lock(mutex_);
  auto next = std::make_shared<Shaping>(*current_);
  change(*next);
  current_ = std::move(next);
  ++generation_;
}

Shaper::Shaper(const ShapingStore& store) : store_(store) { Refresh(); }

const Shaping& Shaper::Refresh() {
  if (const uint64_t generation = store_.generation(); generation != generation_) {
    generation_ = generation;
    shaping_ = store_.Load();
    cipher_.reset();
    if (!shaping_->header_key.IsZero()) cipher_.emplace(shaping_->header_key);
  }
  return *shaping_;
}

void Shaper::MaskTransport(MutableBytes datagram) {
  if (!cipher_) return;
  const size_t prefix = shaping_->of(MessageKind::kTransport).prefix;
  cipher_->Xor(MaskNonce(datagram), datagram.subspan(prefix, sizeof(TransportHeader)));
}

std::optional<Unwrapped> Shaper::Unwrap(MutableBytes datagram) {
  if (datagram.size() < kTransportOverhead) return std::nullopt;
  const Shaping& shaping = Refresh();

  // Enough keystream to classify any datagram, and to unmask the commonest kind as well.
  std::array<uint8_t, sizeof(TransportHeader)> keystream{};
  if (cipher_) cipher_->Xor(MaskNonce(datagram), keystream);

  const auto kind = shaping.Classify(datagram, LoadLittle<uint32_t>(keystream));
  if (!kind) return std::nullopt;
  const size_t prefix = shaping.of(*kind).prefix;

  if (*kind == MessageKind::kTransport) {
    for (size_t i = 0; i < keystream.size(); ++i) datagram[prefix + i] ^= keystream[i];
    return Unwrapped{*kind, prefix, datagram.size() - prefix};
  }

  if (cipher_) cipher_->Xor(MaskNonce(datagram), datagram.subspan(prefix, MessageSize(*kind)));
  return Unwrapped{*kind, prefix, MessageSize(*kind)};
}

}  // namespace brindlex::device
