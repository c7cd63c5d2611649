#include "proxy/routing/packet.h"

namespace brindlex::routing {
namespace {

Error Malformed() { return Error("routing: a malformed packet"); }

bool HasPorts(uint8_t protocol) {
  return protocol == static_cast<uint8_t>(Protocol::kTcp) ||
         protocol == static_cast<uint8_t>(Protocol::kUdp);
}

Result<> ReadPorts(Bytes transport, PacketFlow& flow) {
  if (!HasPorts(flow.protocol) || !flow.first_fragment) return {};
  if (transport.size() < 4) return Malformed();
  flow.source_port = LoadBig<uint16_t>(transport);
  flow.destination_port = LoadBig<uint16_t>(transport.subspan(2));
  return {};
}

}  // namespace

Result<PacketFlow> ParsePacket(Bytes packet) {
  if (packet.empty()) return Malformed();
  PacketFlow flow;
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return Malformed();
    const size_t header = size_t{packet[0] & 0x0Fu} * 4;
    const size_t total = LoadBig<uint16_t>(packet.subspan(2));
    if (header < 20 || total < header || total > packet.size()) return Malformed();
    const uint16_t fragment = LoadBig<uint16_t>(packet.subspan(6));
    flow.first_fragment = (fragment & 0x1FFF) == 0;
    flow.protocol = packet[9];
    flow.source = IpAddr::FromBytes(packet.subspan(12, 4));
    flow.destination = IpAddr::FromBytes(packet.subspan(16, 4));
    RETURN_IF_ERROR(ReadPorts(packet.subspan(header, total - header), flow));
    return flow;
  }
  if (version != 6) return Errorf("routing: a packet of IP version {}", version);
  if (packet.size() < 40) return Malformed();
  const size_t total = 40 + LoadBig<uint16_t>(packet.subspan(4));
  if (total > packet.size()) return Malformed();
  flow.source = IpAddr::FromBytes(packet.subspan(8, 16));
  flow.destination = IpAddr::FromBytes(packet.subspan(24, 16));
  uint8_t next = packet[6];
  size_t at = 40;
  // Hop-by-hop, routing, fragment and destination options, each at most once in order; any other
  // next header is the transport.
  for (int extensions = 0; extensions < 8; ++extensions) {
    if (next != 0 && next != 43 && next != 44 && next != 60) break;
    if (at + 8 > total) return Malformed();
    const uint8_t following = packet[at];
    size_t size = 8;
    if (next == 44) {
      flow.first_fragment = (LoadBig<uint16_t>(packet.subspan(at + 2)) & 0xFFF8) == 0;
    } else {
      size = (size_t{packet[at + 1]} + 1) * 8;
    }
    if (at + size > total) return Malformed();
    next = following;
    at += size;
  }
  if (next == 0 || next == 43 || next == 44 || next == 60) return Malformed();
  flow.protocol = next;
  RETURN_IF_ERROR(ReadPorts(packet.subspan(at, total - at), flow));
  return flow;
}

}  // namespace brindlex::routing
