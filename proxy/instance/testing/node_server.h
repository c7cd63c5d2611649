#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/ip.h"
#include "proxy/reality/testing/test_node.h"
#include "proxy/vless/header.h"

// A node on loopback for the engine to be judged against: it answers the REALITY handshake as the
// test node of its kind, reads the VLESS request and the Vision frames, and serves the request
// itself. TCP to port 80 reaches a web server that answers by the path (/status/204, /moved);
// other TCP is echoed; multiplexed UDP is echoed too, but for queries to port 53, which get the
// address 198.51.100.7 for every name. A node of kind kRealSite is a web site over HTTP/2 whose
// pages link to /next. One thread per connection, each ended by the client.
namespace brindlex::proxy::testing {

class NodeServer {
 public:
  explicit NodeServer(
      reality::testing::TestNode::Kind kind = reality::testing::TestNode::Kind::kGenuine);
  ~NodeServer();

  const AddrPort& address() const { return address_; }
  const crypto::X25519Private& key() const { return key_; }

  int connections() const { return connections_; }
  // Requests whose header came through whole.
  int requests() const { return requests_; }
  // The most bytes a client sent after the node's first flight without getting through.
  size_t refused_bytes() const { return refused_bytes_; }

  // Connections open now.
  int open() const { return open_; }

  // A real site, as the node of kind kRealSite is: the paths it was asked for, the lengths of
  // the padding cookies that came with them, and whether the user id ever reached it.
  struct SiteVisits {
    std::vector<std::string> paths;
    std::vector<size_t> paddings;
    bool saw_user_id = false;
  };
  SiteVisits visits() const {
    const std::scoped_lock lock(mu_);
    return visits_;
  }

 private:
  void Accept();
  void Serve(asio::ip::tcp::socket socket);
  void ServeSite(asio::ip::tcp::socket& socket, reality::testing::TestNode& node);

  reality::testing::TestNode::Kind kind_;
  crypto::X25519Private key_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  AddrPort address_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::atomic<int> requests_ = 0;
  std::atomic<int> open_ = 0;
  std::atomic<size_t> refused_bytes_ = 0;
  mutable std::mutex mu_;
  SiteVisits visits_;
  std::vector<std::jthread> threads_;
  std::jthread acceptor_thread_;
};

}  // namespace brindlex::proxy::testing
