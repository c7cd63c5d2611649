#include "proxy/instance/node_link.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "proxy/instance/crawler.h"

namespace brindlex::proxy {

Result<std::shared_ptr<NodeLink>> NodeLink::Make(asio::io_context& io, const NodeSettings& settings,
                                                 vless::Command command,
                                                 vless::Destination destination,
                                                 Handlers handlers) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto unix_time =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  ASSIGN_OR_RETURN(tls::ClientHandshake handshake,
                   reality::Handshake(settings.reality, unix_time, settings.verify, settings.log));
  // A real site that answers in the node's place is browsed, not just left.
  handshake.CompleteDespite(reality::kErrRealCertificate);
  return std::make_shared<NodeLink>(
      io, settings,
      std::make_unique<outbound::NodeStream>(std::move(handshake), settings.id, settings.flow,
                                             command, std::move(destination)),
      std::move(handlers));
}

NodeLink::NodeLink(asio::io_context& io, const NodeSettings& settings,
                   std::unique_ptr<outbound::NodeStream> stream, Handlers handlers)
    : socket_(io),
      settings_(settings),
      stream_(std::move(stream)),
      handlers_(std::move(handlers)),
      header_timer_(io) {}

void NodeLink::Open() {
  if (settings_.dials == nullptr) return Connect();
  ticket_ = settings_.dials->Queue([weak = weak_from_this()] {
    const std::shared_ptr<NodeLink> self = weak.lock();
    if (!self || self->closed_) return false;
    self->Connect();
    return true;
  });
  if (!ticket_) Fail(Error("too many connections wait for the node"));
}

void NodeLink::Settle(DialGate::Outcome outcome) {
  if (const std::optional<NodeDials::Ticket> ticket = std::exchange(ticket_, std::nullopt)) {
    settings_.dials->Ended(*ticket, outcome);
  }
}

void NodeLink::Connect() {
  const IpAddr addr = settings_.node.addr.Unmap();
  const asio::ip::tcp::endpoint endpoint(
      addr.Is4() ? asio::ip::address(asio::ip::make_address_v4(addr.String()))
                 : asio::ip::address(asio::ip::make_address_v6(addr.String())),
      settings_.node.port);
  asio::error_code error;
  socket_.open(endpoint.protocol(), error);
  if (error) return Fail(Errorf("open a socket: {}", error.message()));
  if (settings_.hook) {
    const Result<> allowed =
        settings_.hook(addr.Is4() ? "tcp4" : "tcp6", AddrPort{addr, settings_.node.port}.String(),
                       static_cast<intptr_t>(socket_.native_handle()));
    if (!allowed) return Fail(allowed.error().Wrap("the socket was refused"));
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), error);
  socket_.async_connect(endpoint, [self = shared_from_this()](const asio::error_code& error) {
    if (self->closed_) return;
    if (error) return self->Fail(Errorf("connect to the node: {}", error.message()));
    self->Queue(self->stream_->Start(), {});
    self->Read();
  });
}

void NodeLink::Fail(const Error& error) {
  if (closed_) return;
  if (!Established()) Settle(DialGate::Outcome::kFailed);
  auto failed = std::move(handlers_.failed);
  Close();
  if (failed) failed(error);
}

void NodeLink::Close() {
  if (closed_) return;
  closed_ = true;
  Settle(DialGate::Outcome::kAbandoned);
  handlers_ = {};
  if (refusal_) refusal_->cancel();
  header_timer_.cancel();
  writes_.clear();
  asio::error_code ignored;
  socket_.close(ignored);
}

void NodeLink::Read() {
  if (reading_ || paused_ || closed_) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const asio::error_code& error, size_t n) {
                            self->reading_ = false;
                            if (self->closed_) return;
                            if (error == asio::error::eof) {
                              if (auto closed = self->handlers_.closed) closed();
                              return;
                            }
                            if (error)
                              return self->Fail(Errorf("read from the node: {}", error.message()));
                            self->Take(Bytes(self->buffer_).first(n));
                          });
}

void NodeLink::Take(Bytes in) {
  const bool was_established = stream_->Established();
  Result<outbound::NodeStream::Received> received = stream_->FromNode(in);
  if (!received) return Fail(received.error());
  if (received->refused) return Refused(std::move(received->to_node));
  if (!received->to_node.empty()) Queue(std::move(received->to_node), {});
  if (!was_established && stream_->Established()) {
    Settle(DialGate::Outcome::kEstablished);
    AwaitFirstWrite();
    if (handlers_.established) handlers_.established();
    if (closed_) return;
  }
  if (!received->payload.empty()) {
    if (settings_.traffic) settings_.traffic->downlink += received->payload.size();
    paused_ = true;
    handlers_.payload(std::move(received->payload));
    if (closed_) return;
  }
  if (received->closed) {
    if (auto closed = handlers_.closed) closed();
    return;
  }
  Read();
}

void NodeLink::Refused(ByteVector last_flight) {
  // A real site answered: browse it a while on this connection, as the browser would have, and
  // give up on the connection after the spider's wait.
  const Spider spider = ParseSpider(settings_.spider_x);
  const auto wait = std::chrono::milliseconds(spider.wait.Draw());
  if (stream_->alpn() == "h2") {
    auto crawler = std::make_shared<Crawler>(std::move(socket_), stream_->TakeRefusedChannel(),
                                             settings_.reality.server_name, spider, settings_.log);
    crawler->Start(std::move(last_flight), stream_->RefusedPending());
  }
  refusal_.emplace(socket_.get_executor());
  refusal_->expires_after(wait);
  refusal_->async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->Fail(reality::kErrRealCertificate);
  });
}

void NodeLink::AwaitFirstWrite() {
  header_timer_.expires_after(settings_.header_wait);
  header_timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->SendHeaderAlone();
  });
}

void NodeLink::Resume() {
  paused_ = false;
  Read();
}

void NodeLink::Send(ByteVector data, std::function<void()> sent) {
  if (closed_) return;
  if (settings_.traffic) settings_.traffic->uplink += data.size();
  header_timer_.cancel();
  const Bytes buffers[] = {data};
  Result<ByteVector> out = stream_->FromApplication(buffers);
  if (!out) return Fail(out.error());
  ++sending_;
  Queue(std::move(*out), [this, sent = std::move(sent)] {
    --sending_;
    if (sent) sent();
  });
}

void NodeLink::SendHeaderAlone() {
  if (closed_ || !Established() || stream_->HeaderSent()) return;
  Queue(stream_->HeaderAlone(), {});
}

void NodeLink::CloseWrite() {
  SendHeaderAlone();
  close_write_ = true;
  WriteNext();
}

void NodeLink::Queue(ByteVector bytes, std::function<void()> sent) {
  writes_.push_back({std::move(bytes), std::move(sent)});
  WriteNext();
}

void NodeLink::WriteNext() {
  if (writing_ || closed_) return;
  if (writes_.empty()) {
    if (close_write_) {
      asio::error_code ignored;
      socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(writes_.front().bytes),
                    [self = shared_from_this()](const asio::error_code& error, size_t) {
                      self->writing_ = false;
                      if (self->closed_) return;
                      if (error)
                        return self->Fail(Errorf("write to the node: {}", error.message()));
                      auto sent = std::move(self->writes_.front().sent);
                      self->writes_.pop_front();
                      if (sent) sent();
                      self->WriteNext();
                    });
}

}  // namespace brindlex::proxy
