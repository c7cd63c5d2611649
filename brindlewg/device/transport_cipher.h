#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/crypto/aead.h"
#include "base/crypto/chacha20.h"
#include "brindlewg/device/logger.h"
#include "brindlewg/device/packet.h"
#include "brindlewg/device/shaping.h"

namespace brindlex::device {

// Seals or opens transport messages, for any peer. Each thread has its own, and keeps its cipher
// context from packet to packet.
class TransportCipher {
 public:
  virtual ~TransportCipher() = default;

  // Works on the packet in place, or marks it as dropped.
  virtual void Process(Packet& packet) = 0;

  // Wipes the last key, which must not outlast its keypair in an idle thread.
  void Forget();

 protected:
  using Nonce = std::array<uint8_t, crypto::kAeadNonceSize>;

  TransportCipher();

  static Nonce NonceOf(uint64_t counter);
  crypto::Aead& KeyedWith(const crypto::Secret<32>& key);

 private:
  crypto::Aead aead_;
  const crypto::Secret<32>* key_ = nullptr;
};

// Unpredictable bytes for prefixes, without a system call for each: a keystream under a key from
// the system's generator. One thread at a time.
class PrefixRandom {
 public:
  PrefixRandom();

  void Fill(MutableBytes out);

 private:
  crypto::ChaCha20 stream_;
  uint64_t refills_ = 0;
  std::array<uint8_t, 1024> block_{};
  size_t used_ = block_.size();
};

// Turns an IP packet into its whole datagram. What it is given must outlive it.
class Sealer final : public TransportCipher {
 public:
  Sealer(const ShapingStore& shaping, const std::atomic<size_t>& mtu, const Logger& log)
      : shaper_(shaping), mtu_(mtu), log_(log) {}

  void Process(Packet& packet) override;

 private:
  Shaper shaper_;
  PrefixRandom random_;
  const std::atomic<size_t>& mtu_;
  const Logger& log_;
};

// Turns an unmasked transport message into its content, padding included.
class Opener final : public TransportCipher {
 public:
  void Process(Packet& packet) override;
};

// Raises a peer's UDP window to `size`, and returns the window. Of two threads that do so at once
// either may win: the window is only a bound for padding.
inline size_t RaiseUdpWindow(std::atomic<size_t>& window, size_t size) {
  const size_t current = window.load(std::memory_order_relaxed);
  if (current >= size) return current;
  window.store(size, std::memory_order_relaxed);
  return size;
}

}  // namespace brindlex::device
