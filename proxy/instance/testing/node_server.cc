#include "proxy/instance/testing/node_server.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "proxy/dns/message.h"
#include "proxy/vless/vision.h"

namespace brindlex::proxy::testing {
namespace {

using asio::ip::tcp;
using reality::testing::TestNode;

// A request header, once whole: its command and how many bytes it took.
struct Request {
  vless::Command command;
  bool vision = false;
  size_t size = 0;
  uint16_t port = 0;
};

std::optional<Request> ParseRequest(Bytes in) {
  if (in.size() < 18) return std::nullopt;
  const size_t addons = in[17];
  size_t at = 18 + addons;
  if (in.size() < at + 1) return std::nullopt;
  Request request{static_cast<vless::Command>(in[at]), addons > 0};
  ++at;
  if (request.command != vless::Command::kMux) {
    auto destination = vless::ParseDestination(in.subspan(at));
    if (!destination.has_value() || !destination->has_value()) return std::nullopt;
    at += (*destination)->second;
    request.port = (*destination)->first.port;
  }
  request.size = at;
  return request;
}

// The node's answer to one datagram.
ByteVector Answer(Bytes datagram, uint16_t port) {
  if (port != 53) return ToVector(datagram);
  auto query = dns::ParseQuery(datagram);
  if (!query) return {};
  const IpAddr answer[] = {IpAddr::MustParse("198.51.100.7")};
  return dns::AddressAnswer(*query, answer, 60);
}

// The answer of the web server behind port 80 to a request, by its path: /status/N answers N,
// /moved redirects to /status/204.
std::string WebAnswer(std::string_view request) {
  const size_t start = request.find(' ') + 1;
  const std::string_view path = request.substr(start, request.find(' ', start) - start);
  if (path == "/moved") {
    return "HTTP/1.1 302 Found\r\nLocation: /status/204\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n";
  }
  const std::string status(path.starts_with("/status/") ? path.substr(8) : "404");
  const std::string body(100000, 'x');
  return "HTTP/1.1 " + status + " Test\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

NodeServer::NodeServer(TestNode::Kind kind)
    : kind_(kind), key_(crypto::NewX25519Key()), acceptor_(io_) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  address_ = {IpAddr::MustParse("127.0.0.1"), acceptor_.local_endpoint().port()};
  acceptor_thread_ = std::jthread([this] { Accept(); });
}

NodeServer::~NodeServer() {
  stopping_ = true;
  // Wakes the acceptor.
  asio::io_context io;
  tcp::socket waker(io);
  asio::error_code ignored;
  waker.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), address_.port), ignored);
  acceptor_thread_.join();
  const std::scoped_lock lock(mu_);
  threads_.clear();
}

void NodeServer::Accept() {
  for (;;) {
    tcp::socket socket(io_);
    asio::error_code error;
    acceptor_.accept(socket, error);
    if (stopping_ || error) return;
    ++connections_;
    const std::scoped_lock lock(mu_);
    threads_.emplace_back(
        [this, socket = std::move(socket)]() mutable { Serve(std::move(socket)); });
  }
}

void NodeServer::Serve(tcp::socket socket) {
  ++open_;
  struct Closed {
    std::atomic<int>& open;
    ~Closed() { --open; }
  } closed{open_};
  asio::error_code error;
  ByteVector record(5);
  asio::read(socket, asio::buffer(record), error);
  if (error) return;
  record.resize(5 + LoadBig<uint16_t>(Bytes(record).subspan(3)));
  asio::read(socket, asio::buffer(record.data() + 5, record.size() - 5), error);
  if (error) return;
  TestNode node(key_, kind_);
  asio::write(socket, asio::buffer(node.Answer(record)), error);
  if (error) return;

  std::array<uint8_t, 64 * 1024> buffer;
  if (kind_ != TestNode::Kind::kGenuine) {
    size_t total = 0;
    for (;;) {
      const size_t n = socket.read_some(asio::buffer(buffer), error);
      if (error) break;
      total += n;
    }
    size_t seen = refused_bytes_;
    while (total > seen && !refused_bytes_.compare_exchange_weak(seen, total)) {
    }
    return;
  }

  auto send = [&](Bytes stream) {
    for (size_t at = 0; at < stream.size() && !error;) {
      const size_t size = std::min<size_t>(stream.size() - at, 16000);
      asio::write(socket, asio::buffer(node.Send(stream.subspan(at, size))), error);
      at += size;
    }
  };

  size_t taken = 0;
  std::optional<Request> request;
  std::optional<vless::UserId> id;
  vless::InnerTls inner;
  std::optional<vless::VisionReader> reader;
  std::optional<vless::VisionWriter> writer;
  ByteVector mux;
  ByteVector web;
  uint16_t port = 0;
  bool answered = false;
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error) return;
    node.Receive(Bytes(buffer).first(n));
    const ByteVector& plain = node.received();
    if (!request) {
      request = ParseRequest(plain);
      if (!request) continue;
      ++requests_;
      id.emplace();
      std::copy_n(plain.begin() + 1, 16, id->begin());
      if (request->vision) {
        reader.emplace(*id, inner);
        writer.emplace(*id, inner);
      }
      taken = request->size;
    }
    ByteVector payload;
    const Bytes fresh = Bytes(plain).subspan(taken);
    taken = plain.size();
    if (reader) {
      if (!reader->Feed(fresh, payload)) return;
    } else {
      payload = ToVector(fresh);
    }

    ByteVector answer;
    if (request->command == vless::Command::kMux) {
      Append(mux, payload);
      size_t at = 0;
      while (mux.size() - at >= 2) {
        const size_t meta = LoadBig<uint16_t>(Bytes(mux).subspan(at));
        if (mux.size() - at < 2 + meta + 2) break;
        const Bytes metadata = Bytes(mux).subspan(at + 2, meta);
        const size_t size = LoadBig<uint16_t>(Bytes(mux).subspan(at + 2 + meta));
        if (mux.size() - at < 2 + meta + 2 + size) break;
        if (metadata[2] == 1) {
          port = LoadBig<uint16_t>(metadata.subspan(5));
        }
        const ByteVector reply = Answer(Bytes(mux).subspan(at + 4 + meta, size), port);
        at += 4 + meta + size;
        const uint8_t frame[] = {0, 4, 0, 0, 2, 1};
        Append(answer, frame);
        AppendBig<uint16_t>(answer, static_cast<uint16_t>(reply.size()));
        Append(answer, reply);
      }
      mux.erase(mux.begin(), mux.begin() + static_cast<ptrdiff_t>(at));
    } else if (request->port == 80) {
      Append(web, payload);
      const std::string_view text(reinterpret_cast<const char*>(web.data()), web.size());
      if (text.find("\r\n\r\n") == std::string_view::npos) continue;
      Append(answer, AsBytes(WebAnswer(text)));
      web.clear();
    } else {
      answer = std::move(payload);
    }
    if (answer.empty() && answered) continue;
    ByteVector stream;
    if (!answered) {
      stream = {0, 0};
      answered = true;
    }
    if (writer) {
      const Bytes buffers[] = {answer};
      if (!answer.empty()) Append(stream, writer->Write(buffers).stream);
    } else {
      Append(stream, answer);
    }
    send(stream);
    if (error) return;
  }
}

}  // namespace brindlex::proxy::testing
