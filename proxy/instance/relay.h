#pragma once

#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "proxy/instance/core.h"
#include "proxy/instance/node_link.h"
#include "proxy/stack/stack.h"
#include "proxy/vless/mux_udp.h"

namespace brindlex::proxy {

// One TCP connection of the adapter, relayed through the node. Each direction moves one buffer at
// a time: the application's bytes are read from the stack only when the last write to the node
// is out, and the node is read again only when the application has taken what came before, so
// neither side's buffers grow past a window. Each side's end of sending reaches the other.
class TcpRelay : public std::enable_shared_from_this<TcpRelay> {
 public:
  TcpRelay(Core& core, std::unique_ptr<stack::TcpFlow> flow);
  void Start();
  void Close();

 private:
  void Up();
  void Down();
  void Settle();
  void Fail();

  Core& core_;
  std::unique_ptr<stack::TcpFlow> flow_;
  std::shared_ptr<NodeLink> link_;
  ByteVector down_;  // from the node, not yet taken by the application
  size_t down_at_ = 0;
  bool node_closed_ = false;
  bool up_closed_ = false;
  bool done_ = false;
};

// One UDP flow of the adapter, carried through the node over a connection of its own, and
// forgotten when it has been idle for the core's `udp_idle`.
class UdpRelay : public std::enable_shared_from_this<UdpRelay> {
 public:
  // `reply` takes each datagram from the node.
  UdpRelay(Core& core, vless::Destination destination, std::function<void(Bytes)> reply);
  Result<> Start();
  void Send(Bytes datagram);
  void Close();

 private:
  void Arm();
  void Take(Bytes payload);
  void Fail();

  Core& core_;
  vless::Destination destination_;
  std::function<void(Bytes)> reply_;
  std::shared_ptr<NodeLink> link_;
  std::optional<vless::MuxUdpWriter> mux_writer_;
  vless::MuxUdpReader mux_reader_;
  vless::PlainUdpReader plain_reader_;
  std::vector<ByteVector> waiting_;  // until the link is up
  asio::steady_timer idle_;
  bool active_ = false;  // since the timer was last armed
  bool done_ = false;

 public:
  std::function<void()> on_done;
};

}  // namespace brindlex::proxy

namespace brindlex::proxy {

// A connection that Dial handed out, relayed through the node from the engine's end of it on
// loopback, one buffer at a time each way as TcpRelay does.
class SocketRelay : public std::enable_shared_from_this<SocketRelay> {
 public:
  SocketRelay(Core& core, asio::ip::tcp::socket socket, vless::Destination destination);
  void Start();
  void Close();

 private:
  void Up();
  void Fail();
  void Settle();

  Core& core_;
  asio::ip::tcp::socket socket_;
  vless::Destination destination_;
  std::shared_ptr<NodeLink> link_;
  std::array<uint8_t, 64 * 1024> buffer_{};
  ByteVector down_;
  bool reading_ = false;
  bool up_closed_ = false;
  bool node_closed_ = false;
  bool done_ = false;
};

}  // namespace brindlex::proxy
