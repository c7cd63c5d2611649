/*
 * Converts an endpoint to the bytes that a cookie is tied to, and text to an endpoint.
 */
#include "brindlewg/conn/endpoint.h"

namespace brindlex::conn {

ByteVector Endpoint::DstToBytes() const {
  ByteVector bytes = ToVector(DstIP().bytes());
  Append(bytes, AsBytes(DstIP().zone()));

  std::array<uint8_t, sizeof(uint16_t)> port{};
  // 51820, 0xCA6C, is stored as 6C CA.
  StoreLittle(port, DstPort());
  Append(bytes, port);
  return bytes;
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  ASSIGN_OR_RETURN(AddrPort destination, AddrPort::Parse(text));
  return Endpoint(std::move(destination));
}

}  // namespace brindlex::conn
