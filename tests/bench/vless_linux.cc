// The VLESS road for the benchmark: a node that relays each proxied TCP connection to its
// destination, and the engine on an adapter of its own that goes to that node.
//
//   bench-vless node ADDRESS PORT         prints "key KEY" and "ready", and relays until killed
//   bench-vless engine ADDRESS PORT KEY   makes the adapter "vless", prints "ready", runs until
//   killed

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto/x25519.h"
#include "proxy/document/document.h"
#include "proxy/instance/instance.h"
#include "proxy/reality/testing/test_node.h"
#include "proxy/vless/destination.h"
#include "proxy/vless/vision.h"

namespace brindlex {
namespace {

using asio::ip::tcp;
using reality::testing::TestNode;

constexpr std::string_view kId = "27848739-7e62-4138-9fd3-098a63964b6b";

// The node's side of one connection.
void Relay(tcp::socket client, const crypto::X25519Private& key) {
  asio::error_code error;
  ByteVector record(5);
  asio::read(client, asio::buffer(record), error);
  if (error) return;
  record.resize(5 + LoadBig<uint16_t>(Bytes(record).subspan(3)));
  asio::read(client, asio::buffer(record.data() + 5, record.size() - 5), error);
  if (error) return;
  TestNode node(key, TestNode::Kind::kGenuine);
  asio::write(client, asio::buffer(node.Answer(record)), error);
  if (error) return;

  const vless::UserId id = *vless::ParseUserId(kId);
  std::mutex vision_mu;  // the two directions share what Vision learns of the inner traffic
  vless::InnerTls inner;
  vless::VisionReader reader(id, inner);
  vless::VisionWriter writer(id, inner);
  std::mutex client_mu;  // writes to the client
  std::optional<tcp::socket> destination;
  std::jthread down;
  ByteVector held;
  std::array<uint8_t, 256 * 1024> buffer;
  for (;;) {
    const size_t n = client.read_some(asio::buffer(buffer), error);
    if (error) break;
    node.Receive(Bytes(buffer).first(n));
    Append(held, node.TakeReceived());
    if (!destination) {
      // The request: version, id, addons, command, port and address.
      if (held.size() < 18 || held.size() < 19u + held[17]) continue;
      const size_t at = 19u + held[17];
      auto parsed = vless::ParseDestination(Bytes(held).subspan(at));
      if (!parsed.has_value()) return;
      if (!parsed->has_value()) continue;
      const auto [where, size] = **parsed;
      held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(at + size));
      destination.emplace(client.get_executor());
      destination->connect(tcp::endpoint(asio::ip::make_address(where.addr.String()), where.port),
                           error);
      if (error) return;
      down = std::jthread([&] {
        std::array<uint8_t, 64 * 1024> chunk;
        ByteVector stream = {0, 0};
        for (;;) {
          asio::error_code read_error;
          const size_t got = destination->read_some(asio::buffer(chunk), read_error);
          if (read_error) break;
          {
            const std::scoped_lock lock(vision_mu);
            const Bytes buffers[] = {Bytes(chunk).first(got)};
            Append(stream, writer.Write(buffers).stream);
          }
          ByteVector sealed;
          for (size_t from = 0; from < stream.size(); from += 16000) {
            Append(sealed, node.Send(Bytes(stream).subspan(
                               from, std::min<size_t>(16000, stream.size() - from))));
          }
          stream.clear();
          const std::scoped_lock lock(client_mu);
          asio::write(client, asio::buffer(sealed), read_error);
          if (read_error) break;
        }
        asio::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
      });
    }
    ByteVector payload;
    {
      const std::scoped_lock lock(vision_mu);
      if (!reader.Feed(held, payload)) break;
    }
    held.clear();
    asio::write(*destination, asio::buffer(payload), error);
    if (error) break;
  }
  if (destination) destination->shutdown(tcp::socket::shutdown_send, error);
}

int Node(const std::string& address, uint16_t port) {
  const crypto::X25519Private key = crypto::NewX25519Key();
  std::printf("key %s\n", Base64Encode(crypto::X25519PublicKey(key), Base64::kRawUrl).c_str());
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(address), port));
  std::fputs("ready\n", stderr);
  std::fflush(stdout);
  std::vector<std::jthread> connections;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    connections.emplace_back(
        [&key, socket = std::move(socket)]() mutable { Relay(std::move(socket), key); });
  }
}

int Engine(const std::string& address, const std::string& port, const std::string& key) {
  const std::string text =
      R"({"dns":{"queryStrategy":"UseIPv4","servers":["1.1.1.1","1.0.0.1"]},)"
      R"("inbounds":[{"protocol":"tun","settings":{"mtu":1500,"name":"vless"},"tag":"tun"}],)"
      R"("log":{"access":"none","loglevel":"none"},)"
      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":")" +
      address + R"(","port":)" + port +
      R"(,"users":[{"encryption":"none","flow":"xtls-rprx-vision","id":")" + std::string(kId) +
      R"("}]}]},"streamSettings":{"network":"raw","realitySettings":{"fingerprint":"chrome",)"
      R"("publicKey":")" +
      key +
      R"(","serverName":"site.example","shortId":"","spiderX":"/"},"security":"reality"},)"
      R"("tag":"proxy"},{"protocol":"dns","settings":{"rules":[{"action":"hijack","qType":"1,28"},)"
      R"({"action":"return","rCode":5}]},"tag":"dns-out"},{"protocol":"blackhole","tag":"block"}],)"
      R"("policy":{"system":{"statsOutboundDownlink":true,"statsOutboundUplink":true}},)"
      R"("routing":{"domainStrategy":"AsIs","rules":[]},"stats":{}})";
  auto document = proxy::LoadDocument(text);
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().text().c_str());
    return 1;
  }
  auto instance = proxy::Instance::Create(
      *std::move(document),
      {.verify = [](auto, auto) -> Result<> { return Error("the bench's node is its own"); }});
  if (!instance || !(*instance)->Start()) {
    std::fputs("the engine did not start\n", stderr);
    return 1;
  }
  std::fputs("ready\n", stderr);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace
}  // namespace brindlex

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "node") {
    return brindlex::Node(args[1], static_cast<uint16_t>(std::stoi(args[2])));
  }
  if (args.size() == 4 && args[0] == "engine") return brindlex::Engine(args[1], args[2], args[3]);
  std::fputs("usage: bench-vless node ADDRESS PORT | engine ADDRESS PORT KEY\n", stderr);
  return 2;
}
