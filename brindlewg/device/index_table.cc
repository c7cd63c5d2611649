#include "brindlewg/device/index_table.h"

#include <shared_mutex>

#include "base/random.h"

namespace brindlex::device {

uint32_t IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer) {
  const IndexTableEntry entry{std::move(peer), nullptr};
  while (true) {
    const auto index = static_cast<uint32_t>(1 + SecureRandomBelow(UINT32_MAX));
    const std::lock_guard lock(lock_);
    if (table_.try_emplace(index, entry).second) return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  const std::lock_guard lock(lock_);
  const auto found = table_.find(index);
  if (found != table_.end()) found->second.keypair = std::move(keypair);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  const std::shared_lock lock(lock_);
  const auto found = table_.find(index);
  return found != table_.end() ? found->second : IndexTableEntry{};
}

void IndexTable::Delete(uint32_t index) {
  const std::lock_guard lock(lock_);
  table_.erase(index);
}

}  // namespace brindlex::device
