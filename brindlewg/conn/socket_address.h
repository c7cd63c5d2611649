#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/text.h"
#include "brindlewg/conn/endpoint.h"

// Translates endpoints to and from sockaddr_in and sockaddr_in6. Both systems name the fields
// alike, and the types are parameters so that no system header is needed here.
namespace brindlex::conn {

template <typename Field>
MutableBytes BytesOf(Field& field) {
  return {reinterpret_cast<uint8_t*>(&field), sizeof(field)};
}

// Fills in all but the family. A zone is an interface index.
template <typename Address>
void StoreEndpoint(const Endpoint& endpoint, Address& out) {
  const IpAddr& addr = endpoint.DstIP();
  if constexpr (requires { out.sin6_addr; }) {
    std::ranges::copy(addr.As16(), BytesOf(out.sin6_addr).begin());
    StoreBig(BytesOf(out.sin6_port), endpoint.DstPort());
    out.sin6_scope_id = ParseInt<uint32_t>(addr.zone()).value_or(0);
  } else {
    CHECK(!addr.Is6());
    std::ranges::copy(addr.bytes(), BytesOf(out.sin_addr).begin());
    StoreBig(BytesOf(out.sin_port), endpoint.DstPort());
  }
}

template <typename Address>
Endpoint LoadEndpoint(Address in) {
  if constexpr (requires { in.sin6_addr; }) {
    const std::string zone = in.sin6_scope_id ? std::to_string(in.sin6_scope_id) : "";
    return Endpoint({IpAddr::FromBytes(BytesOf(in.sin6_addr)).WithZone(zone),
                     LoadBig<uint16_t>(BytesOf(in.sin6_port))});
  } else {
    return Endpoint(
        {IpAddr::FromBytes(BytesOf(in.sin_addr)), LoadBig<uint16_t>(BytesOf(in.sin_port))});
  }
}

}  // namespace brindlex::conn
