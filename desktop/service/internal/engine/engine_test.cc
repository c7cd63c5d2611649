/*
 * Tests the engine in two layers. The text tests compare the configuration that UAPI writes and
 * the figures that ParseStats reads with exact expectations. The WireGuardTest fixture starts an
 * engine on a fake adapter, network and clock, with a real peer device as the node, and checks
 * traffic, updates, rebinding and closing.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/codec.h"
#include "base/crypto/x25519.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "brindlewg/conn/testing/fake_network.h"
#include "brindlewg/device/testing/two_hosts.h"
#include "brindlewg/tun/testing/fake_device.h"
#include "desktop/service/internal/engine/uapi.h"
#include "desktop/service/internal/engine/wireguard.h"

namespace brindlex::engine {
namespace {

// KeyOf and HexOf give the same 32 bytes in two codings: a test puts KeyOf(2) into the parameters
// and expects HexOf(2) in the text.
std::string KeyOf(uint8_t fill) { return Base64Encode(ByteVector(32, fill)); }
std::string HexOf(uint8_t fill) { return HexEncode(ByteVector(32, fill)); }

// The smallest valid set, with neither shaping nor a preshared key. Tests copy it and change what
// they are about.
session::TunnelParams PlainParams() {
  return {
      .private_key = secret::String(KeyOf(1)),
      .peer_public_key = KeyOf(2),
      .endpoint = AddrPort::MustParse("192.0.2.2:51820"),
      .allowed_ips = {Prefix::MustParse("0.0.0.0/0"), Prefix::MustParse("::/0")},
      .keepalive = 25,
  };
}

TEST(UAPITest, WritesDeviceKeysBeforeThePeer) {
  const std::string peer =
      "replace_peers=true\npublic_key=" + HexOf(2) +
      "\nendpoint=192.0.2.2:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
      "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
  const std::string device = "private_key=" + HexOf(1) + "\n";

  // Has no header key and no padding, so neither of those two lines may appear in the text.
  session::TunnelParams bare_shaping = PlainParams();
  bare_shaping.shaping = session::Shaping{.jc = 4,
                                          .jmin = 10,
                                          .jmax = 50,
                                          .s1 = 1,
                                          .s2 = 2,
                                          .s3 = 3,
                                          .s4 = 4,
                                          .h1 = "5",
                                          .h2 = "6-9",
                                          .h3 = "10",
                                          .h4 = "11-20"};
  const std::string shaping =
      "jc=4\njmin=10\njmax=50\ns1=1\ns2=2\ns3=3\ns4=4\nh1=5\nh2=6-9\nh3=10\nh4=11-20\n";

  session::TunnelParams full_shaping = bare_shaping;
  // Given in hex already, because UAPI copies the header key as it stands and converts only the
  // Base64 keys.
  full_shaping.shaping->header_key = HexOf(7);
  full_shaping.shaping->content_pad_min = 8;
  full_shaping.shaping->content_pad_max = 64;

  session::TunnelParams preshared = PlainParams();
  preshared.preshared_key = secret::String(KeyOf(3));

  session::TunnelParams ipv6 = PlainParams();
  ipv6.endpoint = AddrPort::MustParse("[2001:db8::1]:443");
  // A single prefix, so exactly one allowed_ip line is expected.
  ipv6.allowed_ips = {Prefix::MustParse("0.0.0.0/0")};

  const struct {
    const char* name;
    session::TunnelParams params;
    std::string text;
  } cases[] = {
      {"plain", PlainParams(), device + peer},
      {"shaping without key or padding", bare_shaping, device + shaping + peer},
      {"shaping with key and padding", full_shaping,
       device + shaping + "header_protection_key=" + HexOf(7) +
           "\ncontent_padding_addition=8-64\n" + peer},
      {"preshared key after the public key", preshared,
       device + "replace_peers=true\npublic_key=" + HexOf(2) + "\npreshared_key=" + HexOf(3) +
           "\nendpoint=192.0.2.2:51820\npersistent_keepalive_interval=25\n"
           "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"IPv6 endpoint in brackets", ipv6,
       device + "replace_peers=true\npublic_key=" + HexOf(2) +
           "\nendpoint=[2001:db8::1]:443\npersistent_keepalive_interval=25\n"
           "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole text, so the order of the lines is tested along with their values.
    EXPECT_EQ(Must(UAPI(c.params)), c.text);
  }
}

TEST(UAPITest, RefusesKeysThatAreNotThirtyTwoBytes) {
  // The last two are valid Base64 but one byte too short and one too long, which tests the length
  // apart from the decoding.
  const std::string bad[] = {"", "not base64!", Base64Encode(ByteVector(31, 1)),
                             Base64Encode(ByteVector(33, 1))};
  for (const std::string& key : bad) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ErrorText(HexKey(key)), "engine: not a 32-byte key");
    // Each round spoils one of the three keys and leaves the others good, so the error can come
    // only from that one.
    for (int field = 0; field < 3; ++field) {
      session::TunnelParams params = PlainParams();
      if (field == 0) params.private_key = secret::String(key);
      if (field == 1) params.peer_public_key = key;
      // An empty preshared key means that there is none and would be accepted, so "=" takes its
      // place as a value that is present but bad.
      if (field == 2) params.preshared_key = secret::String(key.empty() ? "=" : key);
      EXPECT_EQ(ErrorText(UAPI(params)), "engine: not a 32-byte key");
    }
  }
}

TEST(ParseStatsTest, ReadsTheFiguresOfThePeer) {
  // Stats lists received bytes before sent ones, the reverse of the dumps. In the last case "x"
  // and "-1" count as 0, the line without "=" is skipped, the later rx_bytes=7 replaces the
  // earlier 0, and a negative time leaves the handshake unset.
  const struct {
    std::string dump;
    Stats stats;
  } cases[] = {
      {"private_key=ab\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\n"
       "rx_bytes=0\n",
       {}},
      {"last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=5\ntx_bytes=92\n"
       "rx_bytes=148\n",
       {WallTime(1700000000s + 5ns), 148, 92}},
      {"rx_bytes=x\ntx_bytes=-1\nnoise\nrx_bytes=7\nlast_handshake_time_sec=-3\n", {{}, 7, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dump);
    EXPECT_EQ(ParseStats(c.dump), c.stats);
  }
}

// An engine at 192.0.2.1 and a node of the data plane at 192.0.2.2, on a fake network.
class WireGuardTest : public testing::Test {
 protected:
  WireGuardTest() {
    node_.Join(node_, "");  // brings the node up; its peer is replaced below
    // The node is told the engine's public key but no endpoint; it learns that from the engine's
    // handshake. Its allowed address must cover the source address in ExpectCarried, or the node
    // would drop the packet.
    Must(node_.device.IpcSet(
        fmt::format("replace_peers=true\npublic_key={}\nallowed_ip=10.0.0.1/32\n",
                    HexEncode(crypto::X25519PublicKey(key_)))));
  }

  session::TunnelParams Params() const {
    session::TunnelParams params = PlainParams();
    params.private_key = secret::String(Base64Encode(key_));
    params.peer_public_key = Base64Encode(node_.public_key);
    // No periodic keepalives, so packets flow only when a test causes them.
    params.keepalive = 0;
    return params;
  }

  Result<std::unique_ptr<WireGuard>> Start(session::TunnelParams params) {
    return StartWireGuard({.device = adapter_,
                           .params = std::move(params),
                           .pin = [this](conn::BindSocketToInterface& bind) -> Result<> {
                             // Counted before the error is looked at, so failed attempts count as
                             // well. pin_error_ is read at each call, which lets a test make a
                             // later Rebind fail after a good start.
                             ++pins_;
                             if (pin_error_) return *pin_error_;
                             // The arbitrary 7 and false come back through tie4(), which shows
                             // that the call reached the bind.
                             return bind.BindSocketToInterface4(7, false);
                           },
                           .log = Logger::Discard(),
                           .bind = bind_,
                           .clock = &clock_});
  }

  // Sends one packet through the engine and waits for the node to hand it out.
  void ExpectCarried() {
    const ByteVector packet = device::IpPacket("10.0.0.1", "10.0.0.2", 8, 1);
    // The packet enters as if an application had sent it. It comes out at the node only after a
    // completed handshake and decryption, so equality covers the whole path.
    adapter_->Inject(packet);
    EXPECT_EQ(node_.Receive(), packet);
  }

  // The clock and the network come before the node and the bind that are built on them: members
  // are constructed in this order and destroyed in reverse.
  SimulatedClock clock_;
  conn::FakeNetwork network_;
  device::TestHost node_{clock_, network_, 2};
  // One key for the whole test, since the constructor registers its public half at the node and
  // Params() gives the private half to the engine.
  const crypto::X25519Private key_ = crypto::NewX25519Key();
  const std::shared_ptr<tun::FakeDevice> adapter_ = std::make_shared<tun::FakeDevice>();
  const std::shared_ptr<conn::FakeBind> bind_ =
      std::make_shared<conn::FakeBind>(network_, IpAddr::V4(192, 0, 2, 1));
  int pins_ = 0;
  std::optional<Error> pin_error_;
};

TEST_F(WireGuardTest, CarriesTrafficAndCountsIt) {
  const auto engine = Must(Start(Params()));
  EXPECT_EQ(pins_, 1);
  EXPECT_EQ(bind_->tie4(), (conn::FakeBind::Tie{7, false}));
  // Starting alone makes no handshake; the first packet does.
  EXPECT_EQ(Must(engine->Stats()).last_handshake, WallTime());

  ExpectCarried();
  const Stats stats = Must(engine->Stats());
  EXPECT_NE(stats.last_handshake, WallTime());
  EXPECT_GT(stats.tx_bytes, 0U);
  // The node sends no data back, but its handshake response already counts as received.
  EXPECT_GT(stats.rx_bytes, 0U);
}

TEST_F(WireGuardTest, UpdateStartsAFreshPeerAndRebindPinsAgain) {
  const auto engine = Must(Start(Params()));
  ExpectCarried();

  session::TunnelParams wrong = Params();
  // No node holds this key, so no handshake can complete and the time must be back to unset.
  // Figures kept from the old peer would show here.
  wrong.peer_public_key = KeyOf(9);
  EXPECT_OK(engine->Update(wrong));
  EXPECT_EQ(Must(engine->Stats()).last_handshake, WallTime());

  // The node takes a new initiation only with a later timestamp.
  clock_.Advance(1s);
  EXPECT_OK(engine->Update(Params()));
  ExpectCarried();

  // Taken just before the rebind, so the check does not depend on how often starting opened the
  // sockets.
  const int opened = bind_->times_opened();
  EXPECT_OK(engine->Rebind());
  EXPECT_EQ(bind_->times_opened(), opened + 1);
  // One from the start and one from the rebind; the two updates add none.
  EXPECT_EQ(pins_, 2);
  ExpectCarried();

  pin_error_ = Error("no network");
  EXPECT_EQ(ErrorText(engine->Rebind()), "engine: tie the sockets to the network: no network");
  // A failed rebind does not close the engine, so it still answers and a rebind can be tried
  // again.
  EXPECT_OK(engine->Stats());
}

TEST_F(WireGuardTest, ClosesOnceAndThenRefusesEverything) {
  const auto engine = Must(Start(Params()));
  engine->Close();
  // The second call must be harmless, and the destructor makes a third.
  engine->Close();
  EXPECT_TRUE(adapter_->closed());
  EXPECT_EQ(ErrorText(engine->Stats()), "engine: closed");
  EXPECT_EQ(ErrorText(engine->Rebind()), "engine: closed");
  // The parameters are valid, since Update converts them before it looks at the closed flag and a
  // bad key would give a different error.
  EXPECT_EQ(ErrorText(engine->Update(Params())), "engine: closed");
}

TEST_F(WireGuardTest, AFailedStartClosesThePacketDevice) {
  session::TunnelParams bad_preshared = Params();
  // Fails in UAPI, before a data-plane device exists.
  bad_preshared.preshared_key = secret::String("short");
  session::TunnelParams refused = Params();
  // The first two ranges share 8 to 10. UAPI writes them without comparing, so the refusal comes
  // from the device.
  refused.shaping = session::Shaping{.h1 = "5-10", .h2 = "8-12", .h3 = "20", .h4 = "30"};

  const struct {
    const char* name;
    session::TunnelParams params;
    std::optional<Error> pin_error;
    std::string error;
  } cases[] = {
      {"bad preshared key", bad_preshared, std::nullopt, "engine: not a 32-byte key"},
      {"refused configuration", refused, std::nullopt, "engine: the configuration was refused"},
      {"sockets not tied", Params(), Error("no route"),
       "engine: tie the sockets to the network: no route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pin_error_ = c.pin_error;
    // A fresh adapter for each case, because one that an earlier case closed would pass the check
    // at the end without proof.
    const auto adapter = std::make_shared<tun::FakeDevice>();
    const Result<std::unique_ptr<WireGuard>> engine = StartWireGuard(
        {.device = adapter,
         .params = c.params,
         .pin = [&](conn::BindSocketToInterface&) -> Result<> {
           if (pin_error_) return *pin_error_;
           return {};
         },
         .log = Logger::Discard(),
         .bind = std::make_shared<conn::FakeBind>(network_, IpAddr::V4(192, 0, 2, 1)),
         .clock = &clock_});
    EXPECT_EQ(ErrorText(engine), c.error);
    EXPECT_TRUE(adapter->closed());
  }
}

}  // namespace
}  // namespace brindlex::engine
