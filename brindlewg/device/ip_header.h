#pragma once

#include <cstddef>
#include <optional>

#include "base/bytes.h"

namespace brindlex::device {

// The little of an IP header that routing needs. The views point into the packet.
struct IpHeader {
  // 4 or 6 in a valid packet, which must not be empty.
  static int Version(Bytes packet) { return packet[0] >> 4; }

  // Nothing if the packet is of another version or shorter than its header.
  static std::optional<IpHeader> Parse(Bytes packet) {
    constexpr size_t kIPv4HeaderSize = 20;
    constexpr size_t kIPv6HeaderSize = 40;

    if (packet.size() >= kIPv4HeaderSize && Version(packet) == 4) {
      return IpHeader{.header_size = kIPv4HeaderSize,
                      .total_size = LoadBig<uint16_t>(packet.subspan(2)),
                      .source = packet.subspan(12, 4),
                      .destination = packet.subspan(16, 4)};
    }
    if (packet.size() >= kIPv6HeaderSize && Version(packet) == 6) {
      return IpHeader{.header_size = kIPv6HeaderSize,
                      .total_size = kIPv6HeaderSize + LoadBig<uint16_t>(packet.subspan(4)),
                      .source = packet.subspan(8, 16),
                      .destination = packet.subspan(24, 16)};
    }
    return std::nullopt;
  }

  size_t header_size;
  size_t total_size;  // as the header claims
  Bytes source;
  Bytes destination;
};

}  // namespace brindlex::device
