// A proxied connection through a node: the request goes out padded, and the node's answer,
// padded and then direct, comes back whole however the TCP connection cuts it.

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/testing/results.h"
#include "proxy/outbound/node_stream.h"
#include "proxy/reality/reality.h"
#include "proxy/reality/testing/test_node.h"

namespace brindlex::outbound {
namespace {

using reality::testing::TestNode;

ByteVector Hex(std::string_view text) { return Must(HexDecode(text)); }

const vless::UserId kId = Must(vless::ParseUserId("27848739-7e62-4138-9fd3-098a63964b6b"));
const vless::Destination kDestination{IpAddr::MustParse("192.0.2.1"), "", 443};
const ByteVector kInnerHello = Hex("160301000a01000006030300000000");
const ByteVector kInnerServerHello =
    Hex("160303003a0200003603031111111111111111111111111111111111111111111111111111111111111111"
        "00130100000e002b000203040033000400000000");
const ByteVector kInnerData = Hex("1703030003616263");

struct Connected {
  std::unique_ptr<TestNode> node;
  std::unique_ptr<NodeStream> stream;
};

Connected Connect(const std::string& flow) {
  const crypto::X25519Private node_key = crypto::NewX25519Key();
  Connected connected;
  connected.node = std::make_unique<TestNode>(node_key, TestNode::Kind::kGenuine);
  const reality::Settings settings{"site.example", crypto::X25519PublicKey(node_key), {}};
  auto handshake = Must(
      reality::Handshake(settings, 1, [](auto, auto) -> Result<> { return Error("not trusted"); }));
  connected.stream = std::make_unique<NodeStream>(std::move(handshake), kId, flow,
                                                  vless::Command::kTcp, kDestination);
  const ByteVector flight = connected.node->Answer(connected.stream->Start());
  const auto received = Must(connected.stream->FromNode(flight));
  CHECK(connected.stream->Established());
  connected.node->Receive(received.to_node);
  return connected;
}

TEST(NodeStreamTest, SendsTheRequestWithTheFirstPayloadAndPadsIt) {
  Connected c = Connect(std::string(vless::kVisionFlow));
  const Bytes hello[] = {kInnerHello};
  c.node->Receive(Must(c.stream->FromApplication(hello)));
  const ByteVector header =
      vless::RequestHeader(kId, vless::kVisionFlow, vless::Command::kTcp, kDestination);
  const ByteVector& got = c.node->received();
  ASSERT_GT(got.size(), header.size() + 900);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), got.begin()));
  vless::InnerTls inner;
  vless::VisionReader reader(kId, inner);
  ByteVector payload;
  ASSERT_OK(reader.Feed(Bytes(got).subspan(header.size()), payload));
  EXPECT_EQ(payload, kInnerHello);
}

TEST(NodeStreamTest, AnApplicationThatSendsNothingStillSendsTheHeader) {
  for (const std::string& flow : {std::string(vless::kVisionFlow), std::string()}) {
    Connected c = Connect(flow);
    c.node->Receive(c.stream->HeaderAlone());
    const ByteVector header = vless::RequestHeader(kId, flow, vless::Command::kTcp, kDestination);
    const ByteVector& got = c.node->received();
    EXPECT_TRUE(std::equal(header.begin(), header.end(), got.begin()));
    // With Vision a frame of padding only follows: the id, command 0 and no content.
    EXPECT_EQ(got.size() > header.size(), !flow.empty());
    if (!flow.empty()) {
      EXPECT_EQ(HexEncode(Bytes(got).subspan(header.size() + 16, 3)), "000000");
    }
  }
}

TEST(NodeStreamTest, KeepsTheBytesReadPastTheSwitchToDirect) {
  // The node answers: its response header, a padded ServerHello, its first application data with
  // the switch, then bytes straight on the TCP connection.
  const ByteVector raw = Hex("1703030002aabb");
  ByteVector want = kInnerServerHello;
  Append(want, kInnerData);
  Append(want, raw);
  for (size_t step : {size_t{0}, size_t{1}, size_t{97}}) {
    Connected c = Connect(std::string(vless::kVisionFlow));
    vless::InnerTls node_inner;
    node_inner.Inspect(kInnerHello);
    vless::VisionWriter writer(kId, node_inner);
    const Bytes server_hello[] = {kInnerServerHello};
    const Bytes data[] = {kInnerData};
    ByteVector first = {0, 0};
    Append(first, writer.Write(server_hello).stream);
    const auto second = writer.Write(data);
    ASSERT_TRUE(second.direct);
    ByteVector tcp = c.node->Send(first);
    Append(tcp, c.node->Send(second.stream));
    Append(tcp, raw);

    ByteVector payload;
    const size_t piece = step == 0 ? tcp.size() : step;
    for (size_t at = 0; at < tcp.size(); at += piece) {
      const auto received =
          c.stream->FromNode(Bytes(tcp).subspan(at, std::min(piece, tcp.size() - at)));
      ASSERT_OK(received);
      Append(payload, received->payload);
    }
    EXPECT_EQ(HexEncode(payload), HexEncode(want)) << step;
    // The client's own direction learnt of TLS 1.3 from the node's hello and switches too.
    const Bytes client_data[] = {kInnerData};
    c.node->Receive(Must(c.stream->FromApplication(client_data)));
    const Bytes later[] = {raw};
    EXPECT_EQ(Must(c.stream->FromApplication(later)), raw);
  }
}

TEST(NodeStreamTest, WithoutVisionThePayloadIsPlain) {
  Connected c = Connect("");
  const ByteVector text = Hex("01020304");
  const Bytes write[] = {text};
  c.node->Receive(Must(c.stream->FromApplication(write)));
  ByteVector want = vless::RequestHeader(kId, "", vless::Command::kTcp, kDestination);
  Append(want, text);
  EXPECT_EQ(c.node->received(), want);

  ByteVector answer = Hex("0000");
  Append(answer, text);
  const auto received = Must(c.stream->FromNode(c.node->Send(answer)));
  EXPECT_EQ(received.payload, text);
  EXPECT_EQ(ErrorText(c.stream->FromNode(c.node->Send(Hex("05")))), "");
}

TEST(NodeStreamTest, RefusesAnotherResponseVersion) {
  Connected c = Connect("");
  EXPECT_EQ(ErrorText(c.stream->FromNode(c.node->Send(Hex("0100")))),
            "unexpected response version. Expecting 0 but actually 1");
}

}  // namespace
}  // namespace brindlex::outbound
