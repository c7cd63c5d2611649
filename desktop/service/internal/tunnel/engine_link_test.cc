#include <gtest/gtest.h>

#include "base/codec.h"
#include "brindlewg/conn/testing/fake_network.h"
#include "brindlewg/device/testing/two_hosts.h"
#include "brindlewg/tun/testing/fake_device.h"
#include "desktop/service/internal/engine/wireguard.h"
#include "desktop/service/internal/tunnel/testing/harness.h"

namespace brindlex::tunnel {
namespace {

// The controller over a real engine, whose device shakes hands with a node of the data plane on a
// fake network. The device's threads do not take part in a lockstep clock, so time runs free here.
class EngineLinkTest : public ControllerTest {
 protected:
  EngineLinkTest() : ControllerTest(SimulatedClock::kFreeRunning) {
    // The handshake takes real time, which simulated time must not outrun.
    options_.timing = Timing::Defaults();
    options_.timing.handshake = options_.timing.fallback = 24h;
    options_.start_wireguard =
        [this](engine::Options options) -> Result<std::unique_ptr<engine::Engine>> {
      options.bind = std::make_shared<conn::FakeBind>(network_, IpAddr::V4(192, 0, 2, 1));
      options.log = Logger::Discard();
      ASSIGN_OR_RETURN(std::unique_ptr<engine::WireGuard> engine,
                       engine::StartWireGuard(std::move(options)));
      return std::unique_ptr<engine::Engine>(std::move(engine));
    };
    session::Session session = node_->session();
    session.peer.public_key = Base64Encode(node_host_.public_key);
    node_->SetSession(session);

    const session::KeyPair ours = Must(keys_.KeyPair("account-1"));
    node_host_.Join(node_host_, "");
    Must(node_host_.device.IpcSet(
        fmt::format("replace_peers=true\npublic_key={}\nallowed_ip=10.64.0.2/32\n",
                    HexEncode(Must(Base64Decode(ours.public_key))))));
  }

  // Moves time and traffic along until the condition holds or patience ends.
  bool Drive(const std::function<bool()>& condition) {
    const auto patience = device::Patience();
    while (!condition()) {
      if (patience.Done()) return false;
      if (platform::FakeTunnel* tunnel = platform_.last(); tunnel && !tunnel->closed()) {
        auto* adapter = static_cast<tun::FakeDevice*>(tunnel->Device().get());
        adapter->Inject(device::IpPacket("10.64.0.2", "10.0.0.10", 8, 1));
      }
      clock_.Advance(10ms);
    }
    return true;
  }

  conn::FakeNetwork network_;
  device::TestHost node_host_{clock_, network_, 10};
};

TEST_F(EngineLinkTest, ConnectsThroughARealHandshakeAndCarriesTraffic) {
  Start();
  ASSERT_EQ(controller_->Connect("a", proto::Protocol()), std::nullopt);
  ASSERT_TRUE(Drive([&] { return State().phase == proto::kPhaseConnected; }));
  EXPECT_FALSE(node_host_.Receive().empty());

  ASSERT_TRUE(Drive([&] { return State().stats.tx_bytes > 0; }));
  controller_->Disconnect();
  ASSERT_TRUE(Drive([&] { return State().phase == proto::kPhaseDisconnected; }));
  EXPECT_EQ(fake_platform_.current_tunnel(), 0U);
}

}  // namespace
}  // namespace brindlex::tunnel
