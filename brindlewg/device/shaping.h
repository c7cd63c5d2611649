#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/crypto/chacha20.h"
#include "base/time.h"
#include "brindlewg/device/keys.h"
#include "brindlewg/device/messages.h"
#include "brindlewg/device/obf_chain.h"
#include "brindlewg/device/uint_range.h"

namespace brindlex::device {

// The size that padding and trailers may fill a datagram up to, until a larger one has been seen.
inline constexpr size_t kDefaultUdpWindow = 500;

// The header mask takes its nonce from the prefix, so under a header key none may be shorter.
inline constexpr size_t kMinMaskedPrefix = crypto::kChaCha20NonceSize;

// How one kind of message is dressed.
struct KindShape {
  UintRange type;       // H1 to H4: the values that its type field takes
  uint32_t prefix = 0;  // S1 to S4: how many random bytes precede it
};

// Datagrams of random bytes that precede each initiation.
struct Junk {
  uint32_t count = 0;
  uint32_t min = 0;
  uint32_t max = 0;  // never reached, unless it equals `min`
};

// Everything that makes a datagram differ from standard WireGuard, which the defaults give.
struct Shaping {
  const KindShape& of(MessageKind kind) const { return kinds[static_cast<size_t>(kind)]; }

  // The kind of a datagram whose type field is masked with `mask`, if it has one.
  std::optional<MessageKind> Classify(Bytes datagram, uint32_t mask) const;

  // A finished handshake message as a datagram: prefix, mask, and a trailer below `window`.
  ByteVector Frame(MessageKind kind, Bytes message, size_t window) const;

  // What goes out ahead of an initiation: the special packets, then the junk.
  std::vector<ByteVector> Preamble(WallTime now) const;

  // How many zeros follow `content_size` bytes in a transport message, room permitting.
  size_t ContentPadding(size_t content_size, size_t window, size_t mtu) const;

  std::array<KindShape, 4> kinds = {{{{1, 1}}, {{2, 2}}, {{3, 3}}, {{4, 4}}}};
  HeaderCipherKey header_key;
  Junk junk;
  std::array<std::optional<ObfChain>, 5> special_packets;
  UintRange content_padding;
  bool random_trailers = false;
};

// A device's shaping, replaced as a whole so that no datagram is made from a mix of old and new.
// Safe on any thread.
class ShapingStore {
 public:
  std::shared_ptr<const Shaping> Load() const;
  void Update(const std::function<void(Shaping&)>& change);

  // Changes with every update.
  uint64_t generation() const { return generation_; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Shaping> current_ = std::make_shared<Shaping>();
  std::atomic<uint64_t> generation_ = 1;
};

// A message inside the datagram it came in, without prefix, mask or trailer.
struct Unwrapped {
  MessageKind kind;
  size_t offset;
  size_t size;
};

// One thread's copy of the shaping and its header cipher, so that a packet costs no lock and no
// allocation. The store must outlive it.
class Shaper {
 public:
  explicit Shaper(const ShapingStore& store);

  // Catches up with the store. The result is valid until the next Refresh or Unwrap.
  const Shaping& Refresh();

  // Masks the header of a transport datagram that was built with the last Refresh.
  void MaskTransport(MutableBytes datagram);

  // Classifies a received datagram and unmasks it in place.
  std::optional<Unwrapped> Unwrap(MutableBytes datagram);

 private:
  const ShapingStore& store_;
  uint64_t generation_ = 0;
  std::shared_ptr<const Shaping> shaping_;
  std::optional<crypto::ChaCha20> cipher_;
};

}  // namespace brindlex::device
