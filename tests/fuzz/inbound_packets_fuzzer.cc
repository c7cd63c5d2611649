// Packets from the adapter: whatever is read as a flow names addresses of its version, and ports
// only where its transport has them.

#include "proxy/routing/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;
  using namespace brindlex::routing;

  const auto flow = ParsePacket(Bytes(bytes, size));
  if (!flow) return 0;
  CHECK(flow->source.IsValid() && flow->destination.IsValid());
  CHECK(flow->source.Is4() == ((bytes[0] >> 4) == 4));
  const bool ports = flow->protocol == 6 || flow->protocol == 17;
  if (!ports || !flow->first_fragment) CHECK(flow->source_port == 0 && flow->destination_port == 0);
  return 0;
}
