#include "brindlewg/tai64n/timestamp.h"

#include "base/bytes.h"

namespace brindlex::tai64n {
namespace {

constexpr uint64_t kUnixEpoch = (uint64_t{1} << 62) + 10;
constexpr uint32_t kCoarseMask = 0xFF000000;

}  // namespace

Timestamp Timestamp::At(WallTime time) {
  const Duration fraction = time - std::chrono::floor<std::chrono::seconds>(time);

  Timestamp stamp;
  StoreBig<uint64_t>(stamp.bytes, kUnixEpoch + static_cast<uint64_t>(UnixSeconds(time)));
  StoreBig<uint32_t>(MutableBytes(stamp.bytes).last(sizeof(uint32_t)),
                     static_cast<uint32_t>(fraction.count()) & kCoarseMask);
  return stamp;
}

std::string Timestamp::String() const {
  const auto seconds = static_cast<int64_t>(LoadBig<uint64_t>(bytes) - kUnixEpoch);
  const Duration fraction(LoadBig<uint32_t>(Bytes(bytes).last(sizeof(uint32_t))));
  const WallTime time = FromUnixSeconds(seconds) + fraction;
  return FormatRfc3339(time, Fraction::kShortest, LocalOffset(time));
}

}  // namespace brindlex::tai64n
