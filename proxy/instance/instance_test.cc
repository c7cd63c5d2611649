// The engine between a fake adapter and a node on loopback: TCP and UDP flows through the node,
// the DNS outbound and its resolver, the blackhole, the counters, and closing under load.

#include "proxy/instance/instance.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/random.h"
#include "base/testing/results.h"
#include "brindlewg/tun/testing/fake_driver.h"
#include "proxy/dns/message.h"
#include "proxy/instance/testing/app_host.h"
#include "proxy/instance/testing/node_server.h"

namespace brindlex::proxy {
namespace {

using reality::testing::TestNode;
using testing::AppHost;
using testing::NodeServer;

constexpr std::string_view kDocument =
    R"({"dns":{"queryStrategy":"UseIPv4","servers":["1.1.1.1","1.0.0.1"]},)"
    R"("inbounds":[{"protocol":"tun","settings":{"mtu":1500,"name":"Brindlex"},"tag":"tun"}],)"
    R"("log":{"access":"none","loglevel":"none"},)"
    R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":443,)"
    R"("users":[{"encryption":"none","flow":"xtls-rprx-vision",)"
    R"("id":"27848739-7e62-4138-9fd3-098a63964b6b"}]}]},"streamSettings":{"network":"raw",)"
    R"("realitySettings":{"fingerprint":"chrome",)"
    R"("publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","serverName":"site.example",)"
    R"("shortId":"a1b2","spiderX":"/"},"security":"reality"},"tag":"proxy"},)"
    R"({"protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28"},)"
    R"({"action":"return","rCode":5}]},"tag":"dns-out"},{"protocol":"blackhole","tag":"block"}],)"
    R"("policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},)"
    R"("routing":{"domainStrategy":"AsIs","rules":[{"inboundTag":["tun"],"network":"udp",)"
    R"("outboundTag":"dns-out","port":"53","type":"field"},{"ip":["::/0"],"outboundTag":"block",)"
    R"("type":"field"},{"network":"udp","outboundTag":"block","port":"443","type":"field"}]},)"
    R"("stats":{}})";

const AddrPort kServer = AddrPort::MustParse("192.0.2.10:7");

ByteVector RandomBytes(size_t size) {
  ByteVector bytes(size);
  brindlex::RandomBytes(bytes);
  return bytes;
}

template <typename T>
T Wait(std::future<T>& future) {
  // A bound only for a fault that would otherwise hang the test.
  CHECK(future.wait_for(std::chrono::seconds(60)) == std::future_status::ready);
  return future.get();
}

// An engine on a fake adapter, with a host on the adapter's other side.
struct Engine {
  explicit Engine(TestNode::Kind kind = TestNode::Kind::kGenuine,
                  reality::ChainVerifier verify = nullptr, std::string spider_x = "/",
                  Duration header_wait = 500ms, std::string server_name = "site.example")
      : node(kind) {
    Document document = Must(LoadDocument(kDocument));
    document.vless.spider_x = spider_x;
    document.vless.server_name = server_name;
    document.vless.port = node.address().port;
    document.vless.public_key = crypto::X25519PublicKey(node.key());
    instance = Must(Instance::Create(
        std::move(document),
        {.driver = &driver,
         .verify =
             verify ? verify : [](auto, auto) -> Result<> { return Error("not a trusted chain"); },
         .hook = [this](std::string_view network, std::string_view address, intptr_t) -> Result<> {
           const std::scoped_lock lock(mu);
           hooked.push_back(std::string(network) + " " + std::string(address));
           return {};
         },
         .header_wait = header_wait}));
    CHECK(instance->Start().has_value());
    host = std::make_unique<AppHost>(driver);
  }
  ~Engine() {
    instance->Close();
    host.reset();
  }

  NodeServer node;
  tun::FakeDriver driver;
  std::mutex mu;
  std::vector<std::string> hooked;
  std::unique_ptr<Instance> instance;
  std::unique_ptr<AppHost> host;
};

TEST(InstanceTest, CarriesLargeTransfersBothWaysIntact) {
  const struct {
    std::string name;
    size_t size;
    size_t read_step;
  } cases[] = {
      {"a quick reader", 6 << 20, 0},
      {"a slow reader", 3 << 20, 16 * 1024},
      {"one byte", 1, 0},
  };
  Engine engine;
  for (const auto& c : cases) {
    const ByteVector data = RandomBytes(c.size);
    auto transfer = engine.host->Connect(kServer, data, c.read_step);
    const AppHost::Transfer got = Wait(transfer);
    EXPECT_FALSE(got.reset) << c.name;
    EXPECT_TRUE(got.received == data) << c.name << ": " << got.received.size() << " bytes";
  }
  EXPECT_EQ(engine.node.requests(), 3);
  const std::scoped_lock lock(engine.mu);
  ASSERT_FALSE(engine.hooked.empty());
  EXPECT_EQ(engine.hooked[0], "tcp4 " + engine.node.address().String());
}

TEST(InstanceTest, SendsTheRequestAloneForAQuietApplication) {
  const struct {
    std::string name;
    bool end;
  } cases[] = {
      {"one that waits", false},
      {"one that ends at once", true},
  };
  for (const auto& c : cases) {
    Engine engine(TestNode::Kind::kGenuine, nullptr, "/", 5ms);
    auto transfer = engine.host->Connect(kServer, {}, 0, c.end);
    // The node reads a whole request, and a frame of padding after it, or nothing at all.
    while (engine.node.requests() == 0) std::this_thread::yield();
    engine.instance->Close();
    Wait(transfer);
  }
}

TEST(InstanceTest, CountsThePayloadThroughTheNode) {
  Engine engine;
  const ByteVector data = RandomBytes(100000);
  auto transfer = engine.host->Connect(kServer, data);
  ASSERT_EQ(Wait(transfer).received.size(), data.size());
  EXPECT_EQ(engine.instance->Counter("outbound>>>proxy>>>traffic>>>uplink"), 100000);
  EXPECT_EQ(engine.instance->Counter("outbound>>>proxy>>>traffic>>>downlink"), 100000);
  EXPECT_EQ(engine.instance->Counter("outbound>>>block>>>traffic>>>uplink"), std::nullopt);
}

TEST(InstanceTest, CarriesDatagramsAndAnswersQueries) {
  Engine engine;
  auto echoed =
      engine.host->Exchange(AddrPort::MustParse("192.0.2.10:5000"), ByteVector{1, 2, 3, 4}, 40000);
  EXPECT_EQ(Wait(echoed), (ByteVector{1, 2, 3, 4}));
  // Longer than the adapter's MTU: it comes in fragments and goes back in fragments.
  ByteVector large(4000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i % 251);
  auto fragmented = engine.host->Exchange(AddrPort::MustParse("192.0.2.10:5000"), large, 40001);
  EXPECT_EQ(Wait(fragmented), large);

  const struct {
    std::string name;
    uint16_t type;
    uint8_t code;
    std::vector<IpAddr> addresses;
  } queries[] = {
      {"A, through the node", dns::kTypeA, 0, {IpAddr::MustParse("198.51.100.7")}},
      {"AAAA, empty for IPv4 only", dns::kTypeAAAA, 0, {}},
      {"TXT, refused", 16, dns::kRefused, {}},
  };
  uint16_t port = 41000;
  for (const auto& q : queries) {
    auto answer = engine.host->Exchange(AddrPort::MustParse("172.19.0.1:53"),
                                        dns::MakeQuery(7, "site.example", q.type), port++);
    const auto parsed = dns::ParseAnswer(Wait(answer), q.type);
    ASSERT_OK(parsed) << q.name;
    EXPECT_EQ(parsed->code, q.code) << q.name;
    EXPECT_EQ(parsed->addresses, q.addresses) << q.name;
  }
}

TEST(InstanceTest, SendsBlockedFlowsNowhere) {
  Engine engine;
  // The adapter's packets are handled in order, so the answer to the last means the others were
  // handled before it.
  engine.host->Send(AddrPort::MustParse("192.0.2.10:443"), ByteVector(100, 1), 42000);
  // A TCP SYN over IPv6 from the adapter's address to 2001:db8::9, port 443.
  engine.driver.Inject(Must(
      HexDecode("6000000000140640fd666c6573730000000000000000000220010db8000000000000000000000009"
                "c35001bb000000000000000050022000c0b70000")));
  auto echoed = engine.host->Exchange(AddrPort::MustParse("192.0.2.10:5000"), ByteVector{9}, 42001);
  EXPECT_EQ(Wait(echoed), ByteVector{9});
  EXPECT_EQ(engine.node.connections(), 1);
}

TEST(InstanceTest, ForgetsIdleDatagramFlows) {
  // The idle time counts from the flow's first datagram, through the dial and the node's
  // handshake, so it must be longer than those take under a sanitizer on a busy machine; at 20 ms
  // the flow was forgotten before the echo came back.
  NodeServer node;
  tun::FakeDriver driver;
  Document document = Must(LoadDocument(kDocument));
  document.vless.port = node.address().port;
  document.vless.public_key = crypto::X25519PublicKey(node.key());
  auto instance = Must(Instance::Create(
      std::move(document), {.driver = &driver,
                            .verify = [](auto, auto) -> Result<> { return Error("untrusted"); },
                            .udp_idle = 1s}));
  ASSERT_OK(instance->Start());
  auto host = std::make_unique<AppHost>(driver);
  auto echoed = host->Exchange(AddrPort::MustParse("192.0.2.10:5000"), ByteVector{5}, 43000);
  EXPECT_EQ(Wait(echoed), ByteVector{5});
  // The flow's connection to the node ends once the flow has been idle.
  while (node.open() > 0) std::this_thread::yield();
  auto again = host->Exchange(AddrPort::MustParse("192.0.2.10:5000"), ByteVector{6}, 43000);
  EXPECT_EQ(Wait(again), ByteVector{6});
  EXPECT_EQ(node.connections(), 2);
  instance->Close();
}

TEST(InstanceTest, ANodeThatCannotProveItselfGetsNothingOfTheUser) {
  for (TestNode::Kind kind : {TestNode::Kind::kWrongHmac, TestNode::Kind::kBadSignature}) {
    Engine engine(kind, [](auto, auto) -> Result<> { return {}; });
    auto transfer = engine.host->Connect(kServer, RandomBytes(1000));
    const AppHost::Transfer got = Wait(transfer);
    EXPECT_TRUE(got.reset);
    EXPECT_TRUE(got.received.empty());
    engine.instance->Close();
    while (engine.node.open() > 0) std::this_thread::yield();
    EXPECT_EQ(engine.node.requests(), 0);
    // An alert at most: a request header alone is longer.
    EXPECT_LT(engine.node.refused_bytes(), 40u);
  }
}

TEST(InstanceTest, ANodeWithoutAServerNameIsJudgedByItsAddress) {
  std::mutex mu;
  std::vector<std::string> names;
  {
    Engine engine(
        TestNode::Kind::kRealSite,
        [&](auto, std::string_view name) -> Result<> {
          const std::scoped_lock lock(mu);
          names.emplace_back(name);
          return Error("not a trusted chain");
        },
        "/", 500ms, "");
    auto transfer = engine.host->Connect(kServer, RandomBytes(100));
    EXPECT_TRUE(Wait(transfer).reset);
  }
  const std::scoped_lock lock(mu);
  EXPECT_EQ(names, std::vector<std::string>{"127.0.0.1"});
}

TEST(InstanceTest, BrowsesARealSiteThatAnswersInTheNodesPlace) {
  // The site's chain verifies: it is a real site, and the crawler browses it like a browser.
  Engine engine(
      TestNode::Kind::kRealSite, [](auto, auto) -> Result<> { return {}; },
      "/start?p=10-20&c=2&t=2&i=1-3&r=5");
  auto transfer = engine.host->Connect(kServer, RandomBytes(1000));
  const AppHost::Transfer got = Wait(transfer);
  EXPECT_TRUE(got.reset);
  EXPECT_TRUE(got.received.empty());
  // The first page, then two crawlers of two requests each, following the page's link.
  while (engine.node.visits().paths.size() < 5 || engine.node.open() > 0) {
    std::this_thread::yield();
  }
  const NodeServer::SiteVisits visits = engine.node.visits();
  EXPECT_EQ(visits.paths, (std::vector<std::string>{"/start", "/next", "/next", "/next", "/next"}));
  for (size_t padding : visits.paddings) {
    EXPECT_GE(padding, 10u);
    EXPECT_LE(padding, 20u);
  }
  EXPECT_FALSE(visits.saw_user_id);
  EXPECT_EQ(engine.node.requests(), 0);
}

TEST(InstanceTest, ClosesCleanlyUnderLoad) {
  Engine engine;
  std::vector<std::future<AppHost::Transfer>> transfers;
  for (int i = 0; i < 16; ++i) {
    transfers.push_back(engine.host->Connect(kServer, RandomBytes(1 << 20), i % 2 ? 4096 : 0));
  }
  transfers.front().wait();
  engine.instance->Close();
  for (auto& transfer : transfers) Wait(transfer);
  while (engine.node.open() > 0) std::this_thread::yield();
}

}  // namespace
}  // namespace brindlex::proxy
