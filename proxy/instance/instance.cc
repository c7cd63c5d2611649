#include "proxy/instance/instance.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/http/dialer.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "brindlewg/tun/native_tun.h"
#include "proxy/dns/outbound.h"
#include "proxy/instance/core.h"
#include "proxy/instance/local_port.h"
#include "proxy/instance/relay.h"
#include "proxy/instance/resolver.h"
#include "proxy/routing/packet.h"
#include "proxy/routing/router.h"

namespace brindlex::proxy {
namespace {

constexpr std::string_view kTunnelType = "Brindlex";
constexpr uint8_t kServerFailure = 2;
// Packets read from the adapter that the loop has not taken yet; the reader waits beyond.
constexpr std::ptrdiff_t kPacketsInFlight = 1024;

// Runs `work` on the loop and waits for it.
void OnLoop(Loop& loop, std::function<void()> work) {
  if (loop.OnLoop()) return work();
  std::promise<void> done;
  asio::post(loop.io(), [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

// The engine's end of one dialled connection: a listener on loopback that takes the one
// connection from the dialler's port, whichever comes first of the connection and the port. The
// core keeps it until then, and shuts it when the core shuts down: a handler that runs after that
// finds the door shut and touches nothing of the core, which may be gone.
struct Door : std::enable_shared_from_this<Door> {
  Door(Core& core, vless::Destination destination)
      : core(core), acceptor(core.io), destination(std::move(destination)) {}

  Result<uint16_t> Open() {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    asio::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return Errorf("listen on loopback: {}", error.message());
    core.doors.emplace(this, shared_from_this());
    Accept();
    return acceptor.local_endpoint().port();
  }

  void Shut() {
    shut = true;
    accepted.reset();
    asio::error_code ignored;
    acceptor.close(ignored);
  }

  // Shuts the door and lets the core forget it; the caller holds it meanwhile.
  void Leave() {
    Shut();
    core.doors.erase(this);
  }

  void Accept() {
    acceptor.async_accept(
        [self = shared_from_this()](const asio::error_code& error, asio::ip::tcp::socket socket) {
          if (error || self->shut) return;
          asio::error_code ignored;
          const uint16_t port = socket.remote_endpoint(ignored).port();
          if (self->expected != 0 && port != self->expected) return self->Accept();
          self->accepted.emplace(std::move(socket));
          self->accepted_port = port;
          self->Match();
        });
  }

  // Once the dialler has said from where it connected.
  void Expect(uint16_t port) {
    if (shut) return;
    expected = port;
    if (accepted && accepted_port != port) {
      accepted.reset();
      Accept();
    }
    Match();
  }

  void Match() {
    if (expected == 0 || !accepted || shut) return;
    auto relay = std::make_shared<SocketRelay>(core, *std::move(accepted), destination);
    Leave();
    core.dialled.emplace(relay.get(), relay);
    relay->Start();
  }

  Core& core;
  asio::ip::tcp::acceptor acceptor;
  vless::Destination destination;
  std::optional<asio::ip::tcp::socket> accepted;
  uint16_t accepted_port = 0;
  uint16_t expected = 0;
  bool shut = false;
};

Core::Core(Loop& loop, Document document, NodeSettings node, Duration udp_idle)
    : loop(loop),
      io(loop.io()),
      document(std::move(document)),
      node(std::move(node)),
      udp_idle(udp_idle),
      dials(std::make_shared<NodeDials>(io)) {
  this->node.traffic = &traffic;
  this->node.dials = dials.get();
}

Core::~Core() = default;

std::string Core::RouteOf(bool is_udp, const IpAddr& destination, uint16_t port) const {
  const std::string inbound = document.inbound ? document.inbound->tag : std::string();
  return routing::Route(
      document.rules, document.vless.tag,
      {.inbound_tag = inbound, .udp = is_udp, .destination = destination, .port = port});
}

void Core::Packet(Bytes packet) {
  if (shut_down || !stack) return;
  // A packet longer than the adapter's MTU comes in fragments, and is routed once it is whole.
  std::optional<ByteVector> whole;
  if (stack::Stack::IsFragment(packet)) {
    whole = stack->Reassemble(packet);
    if (!whole) return;
    packet = *whole;
  }
  const Result<routing::PacketFlow> flow = routing::ParsePacket(packet);
  if (!flow || !flow->first_fragment) return;
  const bool is_udp = flow->protocol == static_cast<uint8_t>(routing::Protocol::kUdp);
  if (!is_udp && flow->protocol != static_cast<uint8_t>(routing::Protocol::kTcp)) return;
  const std::string tag = RouteOf(is_udp, flow->destination, flow->destination_port);
  if (tag != document.vless.tag && !(is_udp && tag == document.dns.tag)) return;
  // The stack ends IPv4; the document sends IPv6 nowhere.
  if (!flow->destination.Unmap().Is4()) return;
  stack->Input(packet);
}

void Core::Accepted(std::unique_ptr<stack::TcpFlow> flow) {
  auto relay = std::make_shared<TcpRelay>(*this, std::move(flow));
  tcp.emplace(relay.get(), relay);
  relay->Start();
}

void Core::Datagram(const stack::UdpKey& key, Bytes datagram) {
  const std::string tag = RouteOf(true, key.destination.addr, key.destination.port);
  if (tag == document.dns.tag) {
    Result<dns::Decision> decision = dns::Decide(document.dns, document.ipv4_only, datagram);
    if (!decision) {
      stack->Forget(key);
      return;
    }
    if (auto* reply = std::get_if<dns::Reply>(&*decision)) {
      stack->Reply(key, reply->answer);
      stack->Forget(key);
      return;
    }
    dns::Query query = std::get<dns::Resolve>(*std::move(decision)).query;
    std::string name = query.name;
    const uint16_t type = query.type;
    resolver->Resolve(
        std::move(name), type, [this, key, query = std::move(query)](Result<dns::Answer> answer) {
          if (shut_down) return;
          if (!answer) {
            node.log.Debug("engine: a query was not answered", "error", answer.error());
          }
          const ByteVector message =
              !answer             ? dns::ErrorAnswer(query, kServerFailure)
              : answer->code != 0 ? dns::ErrorAnswer(query, answer->code)
                                  : dns::AddressAnswer(query, answer->addresses, answer->ttl);
          stack->Reply(key, message);
          stack->Forget(key);
        });
    return;
  }
  if (tag != document.vless.tag) {
    stack->Forget(key);
    return;
  }
  auto found = udp.find(key);
  if (found == udp.end()) {
    auto relay = std::make_shared<UdpRelay>(
        *this, vless::Destination{key.destination.addr, "", key.destination.port},
        [this, key](Bytes reply) { stack->Reply(key, reply); });
    relay->on_done = [this, key, weak = std::weak_ptr<UdpRelay>(relay)] {
      auto found = udp.find(key);
      if (found == udp.end() || found->second != weak.lock()) return;
      asio::post(io, [keep = std::move(found->second)] {});
      udp.erase(found);
      stack->Forget(key);
    };
    if (const Result<> started = relay->Start(); !started) {
      node.log.Debug("engine: a flow was refused", "error", started.error());
      stack->Forget(key);
      return;
    }
    found = udp.emplace(key, std::move(relay)).first;
  }
  found->second->Send(datagram);
}

void Core::Finish(TcpRelay* relay) {
  if (shut_down) return;
  asio::post(io, [this, relay] {
    auto found = tcp.find(relay);
    if (found == tcp.end()) return;
    auto keep = std::move(found->second);
    tcp.erase(found);
  });
}

void Core::Finish(SocketRelay* relay) {
  if (shut_down) return;
  asio::post(io, [this, relay] {
    auto found = dialled.find(relay);
    if (found == dialled.end()) return;
    auto keep = std::move(found->second);
    dialled.erase(found);
  });
}

void Core::Shutdown() {
  if (shut_down) return;
  shut_down = true;
  if (resolver) resolver->Close();
  for (auto& [key, relay] : udp) relay->Close();
  udp.clear();
  for (auto& [pointer, relay] : tcp) relay->Close();
  tcp.clear();
  for (auto& [pointer, relay] : dialled) relay->Close();
  dialled.clear();
  for (auto& [pointer, door] : doors) door->Shut();
  doors.clear();
  dials->Shutdown();
  if (stack) {
    stack.reset();
    loop.DetachStack();
  }
}

Result<std::unique_ptr<Instance>> Instance::Create(Document document, InstanceOptions options) {
  const IpAddr node_addr = IpAddr::Parse(document.vless.address).value_or(IpAddr());
  if (!node_addr.IsValid()) {
    return Errorf("the node's address {} is not an IP address", document.vless.address);
  }
  NodeSettings node{
      .node = {node_addr, document.vless.port},
      // Without a name of its own, the node is known by its address, which the hello leaves
      // unnamed.
      .reality = {document.vless.server_name.empty() ? node_addr.String()
                                                     : document.vless.server_name,
                  document.vless.public_key, document.vless.short_id},
      .id = document.vless.id,
      .flow = document.vless.flow,
      .spider_x = document.vless.spider_x,
      .verify = options.verify,
      .hook = options.hook,
      .log = options.log,
      .header_wait = options.header_wait,
  };
  auto core =
      std::make_shared<Core>(Loop::Get(), std::move(document), std::move(node), options.udp_idle);
  return std::unique_ptr<Instance>(new Instance(std::move(core), std::move(options)));
}

Instance::Instance(std::shared_ptr<Core> core, InstanceOptions options)
    : options_(std::move(options)), core_(std::move(core)) {}

Instance::~Instance() { Close(); }

Result<> Instance::Start() {
  const std::scoped_lock lock(close_mu_);
  if (closed_) return Error("the instance is closed");
  if (started_) return {};
  started_ = true;
  const std::optional<TunInbound>& inbound = core_->document.inbound;
  OnLoop(core_->loop, [core = core_.get()] { core->resolver = std::make_unique<Resolver>(*core); });
  if (!inbound) return {};

  tun::Driver& driver = options_.driver ? *options_.driver : tun::Driver::System();
  const int mtu = inbound->mtu > 0 ? inbound->mtu : 1500;
  ASSIGN_OR_RETURN(device_, tun::CreateTUNWithRequestedGUID(driver, inbound->name, kTunnelType,
                                                            std::nullopt, mtu)
                                .Wrap("make the adapter"));
  tun::Device* device = device_.get();
  OnLoop(core_->loop, [core = core_.get(), device, mtu] {
    core->output = [device](Bytes packet) { (void)device->Write(packet); };
    core->stack = std::make_unique<stack::Stack>(
        mtu,
        stack::Stack::Handlers{
            .output = [core](Bytes packet) { core->output(packet); },
            .accepted =
                [core](std::unique_ptr<stack::TcpFlow> flow) { core->Accepted(std::move(flow)); },
            .datagram = [core](const stack::UdpKey& key,
                               Bytes datagram) { core->Datagram(key, datagram); },
        });
    core->loop.AttachStack();
  });
  reader_ = std::jthread([this] {
    NameThisThread("proxy.adapter");
    ReadAdapter();
  });
  return {};
}

void Instance::ReadAdapter() {
  // Packets handed to the loop and not yet taken. (A mutex and a condition rather than
  // std::counting_semaphore, which can miss a wake-up in this standard library.)
  struct InFlight {
    std::mutex mu;
    std::condition_variable taken;
    std::ptrdiff_t count = 0;
  } in_flight;
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    const Result<size_t> size = device_->Read(buffer);
    if (!size) {
      if (size.error().Is(tun::kErrPacketTooLarge)) continue;
      break;
    }
    {
      std::unique_lock lock(in_flight.mu);
      in_flight.taken.wait(lock, [&] { return in_flight.count < kPacketsInFlight; });
      ++in_flight.count;
    }
    asio::post(
        core_->io,
        [core = core_, packet = ByteVector(buffer.begin(), buffer.begin() + *size), &in_flight] {
          core->Packet(packet);
          const std::scoped_lock lock(in_flight.mu);
          --in_flight.count;
          in_flight.taken.notify_one();
        });
  }
  // The loop still holds packets that point at this thread's count: let it take them.
  std::unique_lock lock(in_flight.mu);
  in_flight.taken.wait(lock, [&] { return in_flight.count == 0; });
}

void Instance::Close() {
  const std::scoped_lock lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  // The resets of open connections still reach the adapter.
  OnLoop(core_->loop, [core = core_.get()] { core->Shutdown(); });
  // What the loop took in before the shutdown, such as a finished flow's removal or a timer that
  // had just fired, still names the core: it runs before the core can go. What comes after finds
  // its flow closed.
  OnLoop(core_->loop, [] {});
  if (device_) device_->Close();
  if (reader_.joinable()) reader_.join();
  device_.reset();
}

std::optional<int64_t> Instance::Counter(std::string_view name) const {
  const std::string prefix = "outbound>>>" + core_->document.vless.tag + ">>>traffic>>>";
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view which = name.substr(prefix.size());
  if (which == "uplink" && core_->document.count_uplink) {
    return static_cast<int64_t>(core_->traffic.uplink.load());
  }
  if (which == "downlink" && core_->document.count_downlink) {
    return static_cast<int64_t>(core_->traffic.downlink.load());
  }
  return std::nullopt;
}

}  // namespace brindlex::proxy

namespace brindlex::proxy {

Result<http::Socket> Instance::Dial(const Context& ctx, std::string_view network,
                                    std::string_view address) {
  {
    const std::scoped_lock lock(close_mu_);
    if (closed_ || !started_) return Error("use of closed network connection");
  }
  if (network != "tcp") return Errorf("dial {}: only tcp is carried", network);
  ASSIGN_OR_RETURN(const HostPort where, SplitHostPort(address));
  const std::optional<uint16_t> port = ParseInt<uint16_t>(where.port);
  if (!port || *port == 0) return Errorf("dial {}: invalid port {}", network, Quote(where.port));
  vless::Destination destination{.port = *port};
  if (Result<IpAddr> addr = IpAddr::Parse(where.host)) {
    destination.addr = addr->Unmap();
  } else {
    if (where.host.empty() || where.host.size() > 255) {
      return Errorf("dial {}: invalid host {}", network, Quote(where.host));
    }
    destination.domain = where.host;
  }
  if (core_->RouteOf(false, destination.addr, *port) != core_->document.vless.tag) {
    return Errorf("dial {} {}: the rules send it nowhere", network, address);
  }

  std::shared_ptr<Door> door;
  Result<uint16_t> door_port = Error("the engine is closed");
  OnLoop(core_->loop, [&] {
    if (core_->shut_down) return;
    door = std::make_shared<Door>(*core_, destination);
    door_port = door->Open();
  });
  RETURN_IF_ERROR(door_port);
  auto close_door = [&] { OnLoop(core_->loop, [&] { door->Leave(); }); };
  Result<http::Socket> socket =
      http::Dialer{}(ctx, "tcp", AddrPort{IpAddr::V4(127, 0, 0, 1), *door_port}.String());
  if (!socket) {
    close_door();
    return socket.error();
  }
  const Result<uint16_t> local = LocalPort(socket->native());
  if (!local) {
    close_door();
    return local.error();
  }
  OnLoop(core_->loop, [&] { door->Expect(*local); });
  return socket;
}

}  // namespace brindlex::proxy
