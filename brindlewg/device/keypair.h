#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/crypto/secret.h"
#include "base/time.h"
#include "brindlewg/replay/filter.h"

namespace brindlex::device {

class IndexTable;

// The counter values at which a keypair asks for a successor, and stops being used.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);

// The transport keys of one handshake. Packets in flight share it, and the keys are wiped when the
// last of them lets go. Only the first two members change once it is in use.
struct Keypair {
  std::atomic<uint64_t> send_nonce = 0;
  replay::Filter replay_filter;  // the peer's sequential receiver alone uses it

  crypto::Secret<32> send;
  crypto::Secret<32> receive;
  bool is_initiator = false;
  Instant created;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// A peer's keypairs: the one it sends with, the one before it, and a responder's newest, which it
// may not send with until the initiator has. One that leaves loses its index. Safe on any thread.
class Keypairs {
 public:
  explicit Keypairs(IndexTable& indices) : indices_(indices) {}

  std::shared_ptr<Keypair> Current() const;

  void Add(std::shared_ptr<Keypair> keypair);

  // Notes that an authentic message came under `keypair`, and returns whether that made it current.
  bool ReceivedWith(const Keypair& keypair);

  // Ends sending under the keypairs there are; receiving goes on.
  void Expire();

  void Clear();

 private:
  void DropLocked(std::shared_ptr<Keypair>& slot);

  IndexTable& indices_;
  mutable std::mutex mutex_;
  std::shared_ptr<Keypair> previous_;
  std::shared_ptr<Keypair> current_;
  std::shared_ptr<Keypair> next_;
  std::atomic<const Keypair*> awaited_ = nullptr;  // `next_`, for comparing without the lock
};

}  // namespace brindlex::device
