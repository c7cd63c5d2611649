// The stack takes the adapter's datagrams for any destination, and keeps a flow only for a
// datagram that it took; it joins fragments into datagrams as long as the node can carry, and
// cuts its replies to the adapter's MTU.

#include "proxy/stack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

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

uint16_t HeaderChecksum(Bytes header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) sum += LoadBig<uint16_t>(header.subspan(i));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A datagram of `size` bytes from 172.19.0.2:40000 to 192.0.2.9:5000, without a UDP checksum,
// cut into fragments of at most `mtu` bytes.
std::vector<ByteVector> Fragments(size_t size, uint16_t id, size_t mtu = 1500) {
  ByteVector udp;
  AppendBig<uint16_t>(udp, 40000);
  AppendBig<uint16_t>(udp, 5000);
  AppendBig<uint16_t>(udp, static_cast<uint16_t>(8 + size));
  AppendBig<uint16_t>(udp, 0);
  for (size_t i = 0; i < size; ++i) udp.push_back(static_cast<uint8_t>(i * 7));
  const size_t step = (mtu - 20) / 8 * 8;
  std::vector<ByteVector> fragments;
  for (size_t at = 0; at < udp.size(); at += step) {
    const size_t length = std::min(step, udp.size() - at);
    const bool more = at + length < udp.size();
    // 172.19.0.2 to 192.0.2.9; length, id, fragment and checksum follow.
    ByteVector packet =
        Must(HexDecode("45000000000000004011"
                       "0000"
                       "ac130002c0000209"));
    StoreBig<uint16_t>(MutableBytes(packet).subspan(2), static_cast<uint16_t>(20 + length));
    StoreBig<uint16_t>(MutableBytes(packet).subspan(4), id);
    StoreBig<uint16_t>(MutableBytes(packet).subspan(6),
                       static_cast<uint16_t>((more ? 0x2000 : 0) | at / 8));
    StoreBig<uint16_t>(MutableBytes(packet).subspan(10), HeaderChecksum(packet));
    packet.insert(packet.end(), udp.begin() + static_cast<ptrdiff_t>(at),
                  udp.begin() + static_cast<ptrdiff_t>(at + length));
    fragments.push_back(std::move(packet));
  }
  return fragments;
}

TEST(StackTest, JoinsFragmentsIntoTheDatagramsThatTheNodeCanCarry) {
  const struct {
    std::string name;
    size_t size;
    bool reversed;
    size_t crowd;  // fragments of other packets that come between the first and the rest
    bool taken;
  } cases[] = {
      {"in order", 4000, false, 0, true},
      {"last first", 4000, true, 0, true},
      {"as long as multiplexed UDP carries", 7526, false, 0, true},
      {"longer than the node can carry", 9000, false, 0, false},
      {"after what may wait was full", 4000, false, 64, false},
  };
  uint16_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ByteVector> taken;
    std::vector<ByteVector> replies;
    Stack stack(1500, {.output = [&](Bytes packet) { replies.push_back(ToVector(packet)); },
                       .accepted = [](std::unique_ptr<TcpFlow>) {},
                       .datagram = [&](const UdpKey&,
                                       Bytes datagram) { taken.push_back(ToVector(datagram)); }});
    std::vector<ByteVector> fragments = Fragments(c.size, id++);
    if (c.reversed) std::ranges::reverse(fragments);
    auto give = [&](Bytes packet) {
      ASSERT_TRUE(Stack::IsFragment(packet));
      if (std::optional<ByteVector> whole = stack.Reassemble(packet)) stack.Input(*whole);
    };
    give(fragments[0]);
    for (size_t i = 0; i < c.crowd; ++i) give(Fragments(4000, id++)[0]);
    for (size_t i = 1; i < fragments.size(); ++i) give(fragments[i]);

    ASSERT_EQ(taken.size(), c.taken ? 1u : 0u);
    if (!c.taken) continue;
    ByteVector want(c.size);
    for (size_t i = 0; i < c.size; ++i) want[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(taken[0], want);

    // The answer goes back to the adapter in packets that fit its MTU.
    const UdpKey key{AddrPort::MustParse("172.19.0.2:40000"),
                     AddrPort::MustParse("192.0.2.9:5000")};
    stack.Reply(key, want);
    ASSERT_GT(replies.size(), 1u);
    size_t carried = 0;
    for (const ByteVector& packet : replies) {
      EXPECT_LE(packet.size(), 1500u);
      carried += packet.size() - 20;
    }
    EXPECT_EQ(carried, 8 + c.size);
  }
}

}  // namespace
}  // namespace brindlex::stack
