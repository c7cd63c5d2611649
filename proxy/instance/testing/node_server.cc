#include "proxy/instance/testing/node_server.h"

#include <nghttp2/nghttp2.h>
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
  // Joined without the lock, which a connection's last words take.
  std::vector<std::jthread> threads;
  {
    const std::scoped_lock lock(mu_);
    threads = std::move(threads_);
  }
  threads.clear();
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
  TestNode node(key_, kind_, kind_ == TestNode::Kind::kRealSite ? "h2" : "");
  asio::write(socket, asio::buffer(node.Answer(record)), error);
  if (error) return;

  std::array<uint8_t, 64 * 1024> buffer;
  if (kind_ == TestNode::Kind::kRealSite) return ServeSite(socket, node);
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

namespace {

const vless::UserId kUserId = *vless::ParseUserId("27848739-7e62-4138-9fd3-098a63964b6b");
constexpr std::string_view kPage = R"(<html><a href="/next">next</a></html>)";

struct Site {
  NodeServer::SiteVisits visits;
  std::map<int32_t, std::string> paths;
  nghttp2_session* session = nullptr;
};

ssize_t ReadPage(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void*) {
  const size_t size = std::min(length, kPage.size());
  std::copy_n(kPage.begin(), size, buffer);
  *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(size);
}

}  // namespace

void NodeServer::ServeSite(tcp::socket& socket, TestNode& node) {
  Site site;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks,
      [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_size,
         const uint8_t* value, size_t value_size, uint8_t, void* user) -> int {
        auto* site = static_cast<Site*>(user);
        const std::string_view key(reinterpret_cast<const char*>(name), name_size);
        const std::string text(reinterpret_cast<const char*>(value), value_size);
        if (key == ":path") site->paths[frame->hd.stream_id] = text;
        if (key == "cookie" && text.starts_with("padding=")) {
          site->visits.paddings.push_back(text.size() - 8);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
        auto* site = static_cast<Site*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          return 0;
        }
        site->visits.paths.push_back(site->paths[frame->hd.stream_id]);
        const nghttp2_nv status = {reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                                   reinterpret_cast<uint8_t*>(const_cast<char*>("200")), 7, 3,
                                   NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider provider{};
        provider.read_callback = ReadPage;
        nghttp2_submit_response(session, frame->hd.stream_id, &status, 1, &provider);
        return 0;
      });
  nghttp2_session_server_new(&site.session, callbacks, &site);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(site.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::array<uint8_t, 64 * 1024> buffer;
  size_t taken = 0;
  asio::error_code error;
  for (;;) {
    const size_t n = socket.read_some(asio::buffer(buffer), error);
    if (error) break;
    node.Receive(Bytes(buffer).first(n));
    const ByteVector& plain = node.received();
    if (std::ranges::search(plain, kUserId).begin() != plain.end()) site.visits.saw_user_id = true;
    if (nghttp2_session_mem_recv(site.session, plain.data() + taken, plain.size() - taken) < 0) {
      break;
    }
    taken = plain.size();
    ByteVector out;
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(site.session, &data);
      if (size <= 0) break;
      Append(out, node.Send(Bytes(data, static_cast<size_t>(size))));
    }
    asio::write(socket, asio::buffer(out), error);
    if (error) break;
    const std::scoped_lock lock(mu_);
    visits_ = site.visits;
  }
  const std::scoped_lock lock(mu_);
  visits_ = site.visits;
  nghttp2_session_del(site.session);
}

}  // namespace brindlex::proxy::testing
