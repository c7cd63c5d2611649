// The stack takes the adapter's datagrams for any destination, and keeps a flow only for a
// datagram that it took.

#include "proxy/stack/stack.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/testing/results.h"

namespace brindlex::stack {
namespace {

// UDP from 172.19.0.2:40000 to 192.0.2.9:5000 carrying "hi", its checksum as given.
ByteVector Datagram(std::string_view checksum) {
  return Must(
      HexDecode("4500001e000140004011"
                "ccaf"
                "ac130002c0000209"
                "9c401388000a" +
                std::string(checksum) + "6869"));
}

TEST(StackTest, KeepsAFlowOnlyForADatagramItTook) {
  const struct {
    std::string name, checksum;
    bool taken;
  } cases[] = {
      {"a sound datagram", "7989", true},
      {"a wrong checksum", "798a", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<UdpKey, ByteVector>> taken;
    std::vector<ByteVector> replies;
    Stack stack(1500,
                {.output = [&](Bytes packet) { replies.push_back(ToVector(packet)); },
                 .accepted = [](std::unique_ptr<TcpFlow>) {},
                 .datagram = [&](const UdpKey& key,
                                 Bytes datagram) { taken.emplace_back(key, ToVector(datagram)); }});
    stack.Input(Datagram(c.checksum));
    EXPECT_EQ(stack.Flows(), c.taken ? 1u : 0u) << c.name;
    ASSERT_EQ(taken.size(), c.taken ? 1u : 0u) << c.name;
    if (!c.taken) continue;
    const UdpKey want{AddrPort::MustParse("172.19.0.2:40000"),
                      AddrPort::MustParse("192.0.2.9:5000")};
    EXPECT_EQ(taken[0].first, want);
    EXPECT_EQ(taken[0].second, ToVector(AsBytes("hi")));
    // The reply leaves from the address the datagram was sent to.
    stack.Reply(want, AsBytes("ok"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(HexEncode(Bytes(replies[0]).subspan(12, 8)), "c0000209ac130002");
  }
}

}  // namespace
}  // namespace brindlex::stack
