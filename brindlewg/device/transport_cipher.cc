#include "brindlewg/device/transport_cipher.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"

namespace brindlex::device {
namespace {

constexpr std::array<uint8_t, 32> kNoKey{};

}  // namespace

TransportCipher::TransportCipher() : aead_(crypto::Aead::kChaCha20Poly1305, kNoKey) {}

void TransportCipher::Forget() {
  if (std::exchange(key_, nullptr)) aead_.SetKey(kNoKey);
}

TransportCipher::Nonce TransportCipher::NonceOf(uint64_t counter) {
  Nonce nonce{};
  StoreLittle(MutableBytes(nonce).last(sizeof counter), counter);
  return nonce;
}

crypto::Aead& TransportCipher::KeyedWith(const crypto::Secret<32>& key) {
  // An address identifies a key because all packets between two calls of Forget were alive at once.
  if (std::exchange(key_, &key) != &key) aead_.SetKey(key);
  return aead_;
}

PrefixRandom::PrefixRandom() : stream_(RandomArray<crypto::kChaCha20KeySize>()) {}

void PrefixRandom::Fill(MutableBytes out) {
  while (!out.empty()) {
    if (used_ == block_.size()) {
      std::array<uint8_t, crypto::kChaCha20NonceSize> nonce{};
      StoreLittle(nonce, ++refills_);
      stream_.Xor(nonce, block_);
      used_ = 0;
    }

    const size_t count = std::min(out.size(), block_.size() - used_);
    std::copy_n(&block_[used_], count, out.begin());
    used_ += count;
    out = out.subspan(count);
  }
}

void Sealer::Process(Packet& packet) {
  const Shaping& shaping = shaper_.Refresh();
  const KindShape& shape = shaping.of(MessageKind::kTransport);
  const MutableBytes buffer = packet.buffer;

  const size_t unpadded_size = shape.prefix + kTransportOverhead + packet.size;
  if (unpadded_size > buffer.size()) {
    log_.Errorf("Packet of {} bytes does not fit behind the transport prefix - packet dropped",
                packet.size);
    packet.dropped = true;
    return;
  }

  const size_t window = RaiseUdpWindow(*packet.udp_window, unpadded_size);
  const size_t padding =
      std::min(shaping.ContentPadding(packet.size, window, mtu_), buffer.size() - unpadded_size);
  const MutableBytes datagram = buffer.first(unpadded_size + padding);
  const MutableBytes sealed = datagram.subspan(shape.prefix + sizeof(TransportHeader));
  const MutableBytes content = sealed.first(packet.size + padding);

  // The packet was read to where it belongs, unless the prefix has been changed since.
  if (packet.bytes().data() != content.data()) {
    std::memmove(content.data(), packet.bytes().data(), packet.size);
  }
  std::ranges::fill(content.last(padding), 0);
  KeyedWith(packet.keypair->send).Seal(NonceOf(packet.counter), content, {}, sealed);

  TransportHeader header{shape.type.PickOne(), packet.keypair->remote_index, packet.counter};
  random_.Fill(datagram.first(shape.prefix));
  std::ranges::copy(WireBytes(header), datagram.subspan(shape.prefix).begin());
  shaper_.MaskTransport(datagram);

  packet.offset = 0;
  packet.size = datagram.size();
}

void Opener::Process(Packet& packet) {
  const MutableBytes sealed = packet.bytes().subspan(sizeof(TransportHeader));
  packet.offset += sizeof(TransportHeader);
  packet.size -= kTransportOverhead;

  crypto::Aead& aead = KeyedWith(packet.keypair->receive);
  packet.dropped = !aead.Open(NonceOf(packet.counter), sealed, {}, packet.bytes());
}

}  // namespace brindlex::device
