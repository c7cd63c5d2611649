#include "brindlewg/device/uint_range.h"

#include "base/random.h"

namespace brindlex::device {

Result<UintRange> UintRange::FromString(std::string_view text) {
  const std::vector<std::string_view> ends = Split(text, "-");
  if (ends.size() > 2) return Error("wrong format");

  ASSIGN_OR_RETURN(const uint32_t lo, ParseDecimal<uint32_t>(ends.front()));
  ASSIGN_OR_RETURN(const uint32_t hi, ParseDecimal<uint32_t>(ends.back()));
  if (hi < lo) return Error("wrong range specified");
  return UintRange{lo, hi};
}

std::string UintRange::ToString() const {
  return lo == hi ? fmt::format("{}", lo) : fmt::format("{}-{}", lo, hi);
}

uint32_t UintRange::PickOne() const {
  if (lo == hi) return lo;
  // The widest range has 2^32 members, one more than 32 bits can count.
  return lo + static_cast<uint32_t>(RandomBelow(uint64_t{hi} - lo + 1));
}

}  // namespace brindlex::device
