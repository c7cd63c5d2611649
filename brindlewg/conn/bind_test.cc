#include "brindlewg/conn/bind.h"

#include <gtest/gtest.h>

#include <array>

#include "base/testing/results.h"
#include "base/thread.h"

namespace brindlex::conn {
namespace {

class StdNetBindTest : public testing::Test {
 protected:
  // Another program may hold the IPv6 side of the port that the system picks for IPv4.
  static Opened OpenAnywhere(Bind& bind) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (Result<Opened> opened = bind.Open(0)) return *std::move(opened);
    }
    return Must(bind.Open(0));
  }

  static Endpoint At(std::string_view address, uint16_t port) {
    return Endpoint({IpAddr::MustParse(address), port});
  }

  Result<> Send(std::string_view text, const Endpoint& to) {
    return bind_->Send(std::array{AsBytes(text)}, to);
  }

  // The next datagram of that family, and who sent it.
  std::string Receive(size_t family) {
    std::array<uint8_t, 16> buffer{};
    const Received received = Must(opened_.receivers.at(family).receive(buffer));
    return fmt::format("{} {}", AsText(Bytes(buffer).first(received.size)), received.from);
  }

  const std::unique_ptr<Bind> bind_ = NewStdNetBind();
  Opened opened_ = OpenAnywhere(*bind_);
  const Endpoint self4_ = At("127.0.0.1", opened_.port);
  const Endpoint self6_ = At("::1", opened_.port);
};

TEST_F(StdNetBindTest, CarriesBothFamiliesOnOnePortPastWhatItCannotDeliver) {
  const std::unique_ptr<Bind> gone = NewStdNetBind();
  const uint16_t closed_port = OpenAnywhere(*gone).port;
  gone->Close();

  EXPECT_OK(Send("unreachable", At("127.0.0.1", closed_port)));
  EXPECT_OK(Send("too long for the buffer", self4_));
  EXPECT_OK(Send("four", self4_));
  EXPECT_OK(Send("six", self6_));

  EXPECT_EQ(Receive(0), fmt::format("four {}", self4_));
  EXPECT_EQ(Receive(1), fmt::format("six {}", self6_));
}

TEST_F(StdNetBindTest, ABlackholeSwallowsItsFamily) {
  ASSERT_OK(bind_->BindSocketToInterface4(0, /*blackhole=*/true));
  EXPECT_OK(Send("lost", self4_));
  ASSERT_OK(bind_->BindSocketToInterface4(0, /*blackhole=*/false));
  EXPECT_OK(Send("kept", self4_));
  EXPECT_EQ(Receive(0), fmt::format("kept {}", self4_));
}

TEST_F(StdNetBindTest, ClosingWakesTheReceiversAndAllowsReopening) {
  EXPECT_TRUE(bind_->Open(0).Is(kErrBindAlreadyOpen));
  TaskGroup receivers;
  for (const ReceiveFunc& socket : opened_.receivers) {
    receivers.Go([&socket] {
      std::array<uint8_t, 16> buffer{};
      EXPECT_TRUE(socket.receive(buffer).Is(kErrClosed));
    });
  }
  bind_->Close();
  receivers.Wait();
  EXPECT_FALSE(Send("late", self4_));

  opened_ = OpenAnywhere(*bind_);
  const Endpoint self = At("127.0.0.1", opened_.port);
  EXPECT_OK(Send("again", self));
  EXPECT_EQ(Receive(0), fmt::format("again {}", self));
}

}  // namespace
}  // namespace brindlex::conn
