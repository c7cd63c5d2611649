#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "brindlewg/sync/read_write_lock.h"

namespace brindlex::device {

class Peer;
struct Keypair;

// Without a keypair it stands for the peer's handshake, and without a peer for nothing.
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
};

// What the receiver index in a message refers to. Safe on any thread.
class IndexTable {
 public:
  // An unpredictable index that is not in use, and never 0.
  uint32_t NewIndexForHandshake(std::shared_ptr<Peer> peer);

  // Does nothing if the index is gone.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);

  IndexTableEntry Lookup(uint32_t index) const;
  void Delete(uint32_t index);

 private:
  mutable sync::ReadWriteLock lock_;
  std::unordered_map<uint32_t, IndexTableEntry> table_;
};

}  // namespace brindlex::device
