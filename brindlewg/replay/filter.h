#pragma once

#include <array>
#include <cstdint>

namespace brindlex::replay {

// The sliding window of message counters seen under one key (RFC 6479). One thread at a time.
class Filter {
 public:
  // Accepts each counter below `limit` once, unless it has fallen behind the window.
  [[nodiscard]] bool ValidateCounter(uint64_t counter, uint64_t limit);

  void Reset() { *this = {}; }

 private:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * kBlockBits;

  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace brindlex::replay
