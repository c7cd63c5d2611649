#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/ip.h"

namespace brindlex::conn {

// Where a peer's datagrams go to and come from. A plain value that either bind accepts.
class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(AddrPort destination) : destination_(std::move(destination)) {}

  const IpAddr& DstIP() const { return destination_.addr; }
  uint16_t DstPort() const { return destination_.port; }

  // "192.0.2.1:51820" or "[fe80::1%3]:51820".
  std::string DstToString() const { return destination_.String(); }

  // What a cookie is tied to: the address, its zone if any, then the port with its low byte first.
  ByteVector DstToBytes() const;

  bool operator==(const Endpoint&) const = default;

 private:
  AddrPort destination_;
};

// A numeric address and a port; never a host name.
Result<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace brindlex::conn

template <>
struct fmt::formatter<brindlex::conn::Endpoint> : fmt::formatter<fmt::string_view> {
  auto format(const brindlex::conn::Endpoint& endpoint, fmt::format_context& context) const {
    return fmt::formatter<fmt::string_view>::format(endpoint.DstToString(), context);
  }
};
