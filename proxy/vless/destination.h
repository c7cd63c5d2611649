#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/ip.h"

namespace brindlex::vless {

// Where a proxied connection or datagram goes: an address, or a domain name for the node to
// resolve, and a port.
struct Destination {
  IpAddr addr;         // valid unless `domain` is set
  std::string domain;  // 1 to 255 bytes when set
  uint16_t port = 0;

  bool operator==(const Destination&) const = default;
};

// Appends port, address type and address as the request header and the multiplexed UDP frames
// carry them: 2 bytes of port, then 1 IPv4 (4 bytes), 2 domain (a length byte and the name) or 3
// IPv6 (16 bytes). An IPv4-mapped address goes as IPv4. A destination with neither a valid address
// nor a domain of 1 to 255 bytes stops the process: callers build only well-formed ones.
void AppendDestination(ByteVector& out, const Destination& destination);

// The encoded size of `destination`.
size_t DestinationSize(const Destination& destination);

// A destination at the front of `in` and how many bytes it took, or none when `in` ends first. An
// unknown address type or an empty domain is an error.
Result<std::optional<std::pair<Destination, size_t>>> ParseDestination(Bytes in);

}  // namespace brindlex::vless
