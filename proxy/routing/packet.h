#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/ip.h"

// What the inbound needs to know of a packet from the adapter before the TCP/IP stack takes it:
// which flow it belongs to, so that routing can decide where the flow goes.
namespace brindlex::routing {

enum class Protocol : uint8_t { kTcp = 6, kUdp = 17, kIcmp = 1, kIcmpV6 = 58 };

struct PacketFlow {
  uint8_t protocol = 0;
  IpAddr source;
  IpAddr destination;
  uint16_t source_port = 0;       // TCP and UDP only
  uint16_t destination_port = 0;  // TCP and UDP only
  bool first_fragment = true;     // later fragments carry no ports

  bool operator==(const PacketFlow&) const = default;
};

// The flow of an IPv4 or IPv6 packet. A packet whose headers do not fit it, or whose lengths
// disagree with its size, is an error. IPv6 extension headers are followed to the transport
// header.
Result<PacketFlow> ParsePacket(Bytes packet);

}  // namespace brindlex::routing
