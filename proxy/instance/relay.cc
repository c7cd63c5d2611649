#include "proxy/instance/relay.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

namespace brindlex::proxy {
namespace {

// The most the application's side gives the node in one write.
constexpr size_t kUpChunk = 64 * 1024;
// Datagrams that wait for their flow's connection to the node.
constexpr size_t kWaitingDatagrams = 64;
// The stack joins fragments into datagrams as long as multiplexed UDP carries, UDP header and all.
static_assert(vless::kMuxDatagramLimit + 8 <= stack::kLargestReassembled);

// Runs `method` on the relay from the loop's queue, if the relay still lives then.
template <typename T>
std::function<void()> Later(Core& core, const std::shared_ptr<T>& relay, void (T::*method)()) {
  return [&core, weak = std::weak_ptr<T>(relay), method] {
    asio::post(core.io, [weak, method] {
      if (auto self = weak.lock()) (self.get()->*method)();
    });
  };
}

}  // namespace

TcpRelay::TcpRelay(Core& core, std::unique_ptr<stack::TcpFlow> flow)
    : core_(core), flow_(std::move(flow)) {}

void TcpRelay::Start() {
  const auto self = shared_from_this();
  const std::weak_ptr<TcpRelay> weak = self;
  flow_->SetHandlers({
      .readable = Later(core_, self, &TcpRelay::Up),
      .writable = Later(core_, self, &TcpRelay::Down),
      .reset = Later(core_, self, &TcpRelay::Fail),
  });
  const vless::Destination destination{flow_->destination().addr, "", flow_->destination().port};
  auto link =
      NodeLink::Make(core_.io, core_.node, vless::Command::kTcp, destination,
                     {
                         .established =
                             [this, weak] {
                               if (!weak.expired()) Up();
                             },
                         .payload =
                             [this, weak](ByteVector payload) {
                               if (weak.expired()) return;
                               down_ = std::move(payload);
                               down_at_ = 0;
                               Down();
                             },
                         .closed =
                             [this, weak] {
                               if (weak.expired()) return;
                               node_closed_ = true;
                               Down();
                             },
                         .failed =
                             [this, weak](const Error& error) {
                               if (weak.expired()) return;
                               core_.node.log.Debug("engine: a connection through the node failed",
                                                    "error", error);
                               Fail();
                             },
                     });
  if (!link) {
    core_.node.log.Debug("engine: no connection through the node", "error", link.error());
    return Fail();
  }
  link_ = *std::move(link);
  link_->Open();
}

void TcpRelay::Up() {
  if (done_ || !link_ || !link_->Established() || link_->Sending()) return;
  if (flow_->Buffered()) {
    link_->Send(flow_->Read(kUpChunk), Later(core_, shared_from_this(), &TcpRelay::Up));
    return;
  }
  if (flow_->Finished() && !up_closed_) {
    up_closed_ = true;
    link_->CloseWrite();
    Settle();
  }
}

void TcpRelay::Down() {
  if (done_) return;
  while (down_at_ < down_.size()) {
    const size_t written = flow_->Write(Bytes(down_).subspan(down_at_));
    if (written == 0) break;
    down_at_ += written;
  }
  if (down_at_ < down_.size()) return;  // until the application makes room
  if (!down_.empty()) {
    down_.clear();
    down_at_ = 0;
    link_->Resume();
  }
  if (node_closed_) {
    flow_->CloseWrite();
    Settle();
  }
}

void TcpRelay::Settle() {
  if (up_closed_ && node_closed_ && down_.empty()) {
    done_ = true;
    if (link_) link_->Close();
    core_.Finish(this);
  }
}

void TcpRelay::Fail() {
  if (done_) return;
  Close();
  core_.Finish(this);
}

void TcpRelay::Close() {
  done_ = true;
  if (link_) link_->Close();
}

UdpRelay::UdpRelay(Core& core, vless::Destination destination, std::function<void(Bytes)> reply)
    : core_(core), destination_(std::move(destination)), reply_(std::move(reply)), idle_(core.io) {}

Result<> UdpRelay::Start() {
  ASSIGN_OR_RETURN(const vless::Command command,
                   vless::ChooseCommand(vless::Network::kUdp, destination_.port, core_.node.flow));
  if (command == vless::Command::kMux) mux_writer_.emplace(destination_);
  const std::weak_ptr<UdpRelay> weak = shared_from_this();
  ASSIGN_OR_RETURN(link_, NodeLink::Make(core_.io, core_.node, command, destination_,
                                         {
                                             .established =
                                                 [this, weak] {
                                                   if (weak.expired()) return;
                                                   for (ByteVector& frame : waiting_) {
                                                     link_->Send(std::move(frame));
                                                   }
                                                   waiting_.clear();
                                                 },
                                             .payload =
                                                 [this, weak](ByteVector payload) {
                                                   if (weak.expired()) return;
                                                   Take(payload);
                                                 },
                                             .closed =
                                                 [this, weak] {
                                                   if (!weak.expired()) Fail();
                                                 },
                                             .failed =
                                                 [this, weak](const Error& error) {
                                                   if (weak.expired()) return;
                                                   core_.node.log.Debug(
                                                       "engine: a flow through the node failed",
                                                       "error", error);
                                                   Fail();
                                                 },
                                         }));
  link_->Open();
  Arm();
  return {};
}

void UdpRelay::Send(Bytes datagram) {
  if (done_) return;
  active_ = true;
  std::optional<ByteVector> frame;
  if (mux_writer_) {
    frame = mux_writer_->Frame(datagram);
  } else {
    frame = vless::PlainUdpFrame(datagram);
  }
  if (!frame) return;  // too long for a frame
  if (link_->Established()) {
    link_->Send(*std::move(frame));
  } else if (waiting_.size() < kWaitingDatagrams) {
    waiting_.push_back(*std::move(frame));
  }
}

void UdpRelay::Take(Bytes payload) {
  active_ = true;
  std::vector<ByteVector> datagrams;
  if (mux_writer_) {
    std::vector<vless::MuxDatagram> framed;
    if (!mux_reader_.Feed(payload, framed)) return Fail();
    for (vless::MuxDatagram& datagram : framed) datagrams.push_back(std::move(datagram.data));
  } else {
    plain_reader_.Feed(payload, datagrams);
  }
  const auto self = shared_from_this();
  for (const ByteVector& datagram : datagrams) {
    reply_(datagram);
    if (done_) return;
  }
  link_->Resume();
}

void UdpRelay::Arm() {
  idle_.expires_after(core_.udp_idle);
  idle_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->done_) return;
    if (std::exchange(self->active_, false)) return self->Arm();
    self->Fail();
  });
}

void UdpRelay::Fail() {
  if (done_) return;
  Close();
  if (on_done) on_done();
}

void UdpRelay::Close() {
  done_ = true;
  idle_.cancel();
  if (link_) link_->Close();
}

}  // namespace brindlex::proxy

namespace brindlex::proxy {

SocketRelay::SocketRelay(Core& core, asio::ip::tcp::socket socket, vless::Destination destination)
    : core_(core), socket_(std::move(socket)), destination_(std::move(destination)) {}

void SocketRelay::Start() {
  const std::weak_ptr<SocketRelay> weak = shared_from_this();
  auto link = NodeLink::Make(
      core_.io, core_.node, vless::Command::kTcp, destination_,
      {
          .established =
              [this, weak] {
                if (!weak.expired()) Up();
              },
          .payload =
              [this, weak](ByteVector payload) {
                if (weak.expired()) return;
                down_ = std::move(payload);
                asio::async_write(socket_, asio::buffer(down_),
                                  [weak](const asio::error_code& error, size_t) {
                                    auto self = weak.lock();
                                    if (!self || self->done_) return;
                                    if (error) return self->Fail();
                                    self->down_.clear();
                                    self->link_->Resume();
                                  });
              },
          .closed =
              [this, weak] {
                if (weak.expired()) return;
                node_closed_ = true;
                Settle();
              },
          .failed =
              [this, weak](const Error& error) {
                if (weak.expired()) return;
                core_.node.log.Debug("engine: a dialled connection failed", "error", error);
                Fail();
              },
      });
  if (!link) return Fail();
  link_ = *std::move(link);
  link_->Open();
}

void SocketRelay::Up() {
  if (done_ || reading_ || up_closed_ || link_->Sending()) return;
  reading_ = true;
  socket_.async_read_some(
      asio::buffer(buffer_), [weak = weak_from_this()](const asio::error_code& error, size_t n) {
        auto self = weak.lock();
        if (!self || self->done_) return;
        self->reading_ = false;
        if (error == asio::error::eof) {
          self->up_closed_ = true;
          self->link_->CloseWrite();
          return self->Settle();
        }
        if (error) return self->Fail();
        self->link_->Send(ByteVector(self->buffer_.begin(), self->buffer_.begin() + n), [weak] {
          if (auto self = weak.lock()) self->Up();
        });
      });
}

void SocketRelay::Settle() {
  if (done_) return;
  if (node_closed_ && down_.empty()) {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  if (node_closed_ && up_closed_) {
    Close();
    core_.Finish(this);
  }
}

void SocketRelay::Fail() {
  if (done_) return;
  Close();
  core_.Finish(this);
}

void SocketRelay::Close() {
  done_ = true;
  if (link_) link_->Close();
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace brindlex::proxy
