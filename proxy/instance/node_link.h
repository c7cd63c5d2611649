#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/time.h"
#include "proxy/instance/node_dials.h"
#include "proxy/outbound/node_stream.h"
#include "proxy/reality/reality.h"
#include "proxy/tls/record.h"
#include "proxy/vless/destination.h"
#include "proxy/vless/header.h"

namespace brindlex::proxy {

// Runs on every socket the engine opens, before it connects: `network` is "tcp4" or "tcp6" and
// `address` the node's address and port. An error refuses the socket.
using SocketHook =
    std::function<Result<>(std::string_view network, std::string_view address, intptr_t socket)>;

// The payload bytes that went through the node, for the statistics counters. Read on any thread.
struct Traffic {
  std::atomic<uint64_t> uplink = 0;
  std::atomic<uint64_t> downlink = 0;
};

// What every connection to the node shares.
struct NodeSettings {
  AddrPort node;
  reality::Settings reality;
  vless::UserId id{};
  std::string flow;
  std::string spider_x;  // how to browse a real site that answers in the node's place
  reality::ChainVerifier verify = reality::VerifyWithSystemRoots;
  SocketHook hook;
  Logger log;
  Traffic* traffic = nullptr;
  // What lets connections dial the node; none lets each dial at once.
  NodeDials* dials = nullptr;
  // How long an established connection waits for the application's first bytes before the
  // request goes alone.
  Duration header_wait = 500ms;
};

// One proxied connection through the node over its own TCP connection: connects, runs the REALITY
// handshake and then carries payload both ways through a NodeStream. Reading from the node pauses
// after each payload until the owner resumes it, so a slow application slows the node down. The
// request header goes with the application's first write, or alone once the settings' header
// wait has passed without one. Lives on the loop; its handlers are called there and never after
// Close.
class NodeLink : public std::enable_shared_from_this<NodeLink> {
 public:
  struct Handlers {
    std::function<void()> established;
    std::function<void(ByteVector payload)> payload;
    std::function<void()> closed;  // the node ended its direction
    std::function<void(const Error&)> failed;
  };

  // A link for `destination`, not yet connected.
  static Result<std::shared_ptr<NodeLink>> Make(asio::io_context& io, const NodeSettings& settings,
                                                vless::Command command,
                                                vless::Destination destination, Handlers handlers);

  NodeLink(asio::io_context& io, const NodeSettings& settings,
           std::unique_ptr<outbound::NodeStream> stream, Handlers handlers);

  // Connects and starts the handshake, once the settings' dials let it.
  void Open();

  bool Established() const { return stream_->Established(); }
  // Whether a write of the owner's is still on its way.
  bool Sending() const { return sending_ > 0; }

  // Sends one write of the application; `sent` runs once it is out. Only once established.
  void Send(ByteVector data, std::function<void()> sent = {});
  // Ends our direction once what was sent is out, the request header at least.
  void CloseWrite();
  // Reads the next bytes of the node after a payload.
  void Resume();
  // Stops everything; no handler runs after this.
  void Close();

 private:
  void Connect();
  // Tells the dials how the connection went, once.
  void Settle(DialGate::Outcome outcome);
  void Fail(const Error& error);
  void Read();
  void Take(Bytes in);
  void Refused(ByteVector last_flight);
  void AwaitFirstWrite();
  void SendHeaderAlone();
  void Queue(ByteVector bytes, std::function<void()> sent);
  void WriteNext();

  asio::ip::tcp::socket socket_;
  const NodeSettings& settings_;
  std::unique_ptr<outbound::NodeStream> stream_;
  Handlers handlers_;
  // One whole record of the node at most: thousands of links wait with a buffer each.
  std::array<uint8_t, tls::kMaxCiphertext + tls::kRecordHeaderSize> buffer_{};
  struct Pending {
    ByteVector bytes;
    std::function<void()> sent;
  };
  std::deque<Pending> writes_;
  std::optional<asio::steady_timer> refusal_;  // until a refused connection fails
  asio::steady_timer header_timer_;
  bool writing_ = false;
  bool reading_ = false;
  bool paused_ = false;
  bool close_write_ = false;
  bool closed_ = false;
  int sending_ = 0;
  std::optional<NodeDials::Ticket> ticket_;  // until the dial is settled
};

}  // namespace brindlex::proxy
