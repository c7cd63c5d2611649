// Packets from the adapter: whatever is read as a flow names addresses of its version, and ports
// only where its transport has them; and the TCP/IP stack takes every packet, answers what it
// answers, and opens and ends connections and flows without fault.

#include <memory>
#include <vector>

#include "proxy/routing/packet.h"
#include "proxy/stack/stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace brindlex;
  using namespace brindlex::routing;

  const Bytes packet(bytes, size);
  const auto flow = ParsePacket(packet);
  if (flow) {
    CHECK(flow->source.IsValid() && flow->destination.IsValid());
    CHECK(flow->source.Is4() == ((bytes[0] >> 4) == 4));
    const bool ports = flow->protocol == 6 || flow->protocol == 17;
    if (!ports || !flow->first_fragment) {
      CHECK(flow->source_port == 0 && flow->destination_port == 0);
    }
  }

  // A stack lives for a few hundred inputs, and its connections for a few inputs, so that lwIP's
  // state carries from one input to the next as in the engine.
  static std::vector<std::unique_ptr<stack::TcpFlow>> flows;
  static std::unique_ptr<stack::Stack> current;
  static int inputs = 0;
  if (inputs++ % 256 == 0) {
    flows.clear();
    current = std::make_unique<stack::Stack>(
        1500, stack::Stack::Handlers{
                  .output = [](Bytes answer) { CHECK(answer.size() <= 1500); },
                  .accepted =
                      [](std::unique_ptr<stack::TcpFlow> accepted) {
                        if (flows.size() > 8) flows.erase(flows.begin());
                        accepted->Write(AsBytes("answer"));
                        flows.push_back(std::move(accepted));
                      },
                  .datagram = [](const stack::UdpKey& key,
                                 Bytes datagram) { current->Reply(key, datagram); },
              });
  }
  current->Input(packet);
  for (auto& open : flows) (void)open->Read(size);
  stack::Stack::Tick();
  return 0;
}
