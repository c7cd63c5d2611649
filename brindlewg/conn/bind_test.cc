/*
 * Runs the contract of a real bind against plain sockets on the loopback, and checks how endpoints
 * are encoded. The fixture opens a new bind for each test and sends from it to its own addresses,
 * so it is both ends unless a test makes another. Where a datagram should vanish, it goes first,
 * and the next receive must yield the later one.
 */
#include "brindlewg/conn/bind.h"

#include <gtest/gtest.h>

#include <array>

#include "base/testing/results.h"
#include "base/thread.h"
#include "brindlewg/conn/testing/bind_contract.h"

namespace brindlex::conn {
namespace {

INSTANTIATE_TEST_SUITE_P(Plain, BindTest, testing::Values(NewStdNetBind));

TEST_P(BindTest, CarriesBothFamiliesOnOnePortPastWhatItCannotDeliver) {
  // Opened and closed just to learn a port on which nobody listens.
  const std::unique_ptr<Bind> gone = GetParam()();
  const uint16_t closed_port = OpenAnywhere(*gone).port;
  gone->Close();
  const std::unique_ptr<Bind> stranger = NewStdNetBind();
  OpenAnywhere(*stranger);

  EXPECT_OK(Send("unreachable", At("127.0.0.1", closed_port)));
  EXPECT_OK(Send("too long for the buffer", self4_));
  // 3000 bytes exceed kMaxDatagramSize, and the buffer in Receive holds 16.
  EXPECT_OK(stranger->Send(std::array{Bytes(ByteVector(3000))}, self4_));
  EXPECT_OK(Send("four", self4_));
  EXPECT_OK(Send("six", self6_));

  EXPECT_EQ(Receive(0), fmt::format("four {}", self4_));
  EXPECT_EQ(Receive(1), fmt::format("six {}", self6_));
}

TEST_P(BindTest, ABlackholeSwallowsItsFamily) {
  // Index 0 ties to no interface, so the blackhole alone is tested.
  ASSERT_OK(bind_->BindSocketToInterface4(0, /*blackhole=*/true));
  EXPECT_OK(Send("lost", self4_));
  ASSERT_OK(bind_->BindSocketToInterface4(0, /*blackhole=*/false));
  EXPECT_OK(Send("kept", self4_));
  EXPECT_EQ(Receive(0), fmt::format("kept {}", self4_));
}

TEST_P(BindTest, ClosingWakesTheReceiversAndAllowsReopening) {
  EXPECT_TRUE(bind_->Open(0).Is(kErrBindAlreadyOpen));
  TaskGroup receivers;
  for (const ReceiveFunc& socket : opened_.receivers) {
    // A receiver may start before or after Close; either way it must end in kErrClosed, so the
    // threads need no handshake.
    receivers.Go([&socket] {
      std::array<uint8_t, 16> buffer{};
      EXPECT_TRUE(socket.receive(buffer).Is(kErrClosed));
    });
  }
  bind_->Close();
  receivers.Wait();
  EXPECT_FALSE(Send("late", self4_));

  opened_ = OpenAnywhere(*bind_);
  // self4_ keeps the port of the first opening, so the address is built anew.
  const Endpoint self = At("127.0.0.1", opened_.port);
  EXPECT_OK(Send("again", self));
  EXPECT_EQ(Receive(0), fmt::format("again {}", self));
}

// A device reopens its bind on the same port after every change of network, so nothing that the
// bind made for its peers may keep the port once it is closed.
TEST_P(BindTest, ReopensOnItsOwnPortAfterCarryingAPeersTraffic) {
  const std::unique_ptr<Bind> peer = GetParam()();
  const Endpoint peer4 = At("127.0.0.1", OpenAnywhere(*peer).port);
  ASSERT_OK(Send("out", peer4));
  ASSERT_OK(peer->Send(std::array{AsBytes("back")}, self4_));
  ASSERT_EQ(Receive(0), fmt::format("back {}", peer4));

  bind_->Close();
  // Asks for the old port directly; OpenAnywhere would take any port and hide that the old one is
  // still held.
  opened_ = Must(bind_->Open(self4_.DstPort()));
  ASSERT_OK(Send("again", peer4));
  ASSERT_OK(peer->Send(std::array{AsBytes("still")}, self4_));
  EXPECT_EQ(Receive(0), fmt::format("still {}", peer4));
}

TEST(EndpointTest, ACookieIsTiedToTheAddressAndThePortLowByteFirst) {
  // 51820 is 0xCA6C, hence 6C before CA.
  EXPECT_EQ(Must(ParseEndpoint("192.0.2.1:51820")).DstToBytes(),
            (ByteVector{0xC0, 0x00, 0x02, 0x01, 0x6C, 0xCA}));
  EXPECT_FALSE(ParseEndpoint("localhost:51820"));
}

}  // namespace
}  // namespace brindlex::conn
