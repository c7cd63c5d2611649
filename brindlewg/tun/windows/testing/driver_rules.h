#pragma once

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <list>

#include "base/bytes.h"
#include "base/error.h"

// What every library with the tunnel driver's exports holds to as the driver does, whatever its
// adapters are made of.
namespace brindlex::tun::driver_rules {

// A session's packets, each at an address that stays put while the caller holds it.
using Packets = std::list<ByteVector>;

// Whether the driver takes `capacity` for a session's ring: a power of two within its bounds.
inline bool IsRingCapacity(DWORD capacity) {
  constexpr DWORD kMin = 0x20000;
  constexpr DWORD kMax = 0x4000000;
  return std::has_single_bit(capacity) && capacity >= kMin && capacity <= kMax;
}

// A call's failure as the driver reports it: no result, and `code` as the thread's last error.
inline std::nullptr_t Fail(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// The packet at `data`, which the caller must have been given from `packets`: the driver does not
// survive another, so nor does the process.
inline Packets::iterator MustFind(Packets& packets, const BYTE* data) {
  const auto found =
      std::ranges::find(packets, data, [](const ByteVector& packet) { return packet.data(); });
  CHECK(found != packets.end());
  return found;
}

}  // namespace brindlex::tun::driver_rules
