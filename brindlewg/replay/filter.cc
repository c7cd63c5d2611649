#include "brindlewg/replay/filter.h"

#include <algorithm>

namespace brindlex::replay {

bool Filter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;

  const uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    const uint64_t last_block = last_ / kBlockBits;
    const uint64_t entered = std::min(block - last_block, kBlocks);
    for (uint64_t i = 1; i <= entered; ++i) ring_[(last_block + i) % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }

  uint64_t& bits = ring_[block % kBlocks];
  const uint64_t bit = uint64_t{1} << (counter % kBlockBits);
  const bool fresh = (bits & bit) == 0;
  bits |= bit;
  return fresh;
}

}  // namespace brindlex::replay
