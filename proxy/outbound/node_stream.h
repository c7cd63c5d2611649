#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "proxy/tls/channel.h"
#include "proxy/tls/handshake.h"
#include "proxy/tls/record.h"
#include "proxy/vless/destination.h"
#include "proxy/vless/header.h"
#include "proxy/vless/vision.h"

// One proxied connection to the node, without I/O: the REALITY handshake, the VLESS request and
// response headers, and the Vision flow with its switch to direct mode, after which payload goes
// straight over the TCP connection. Bytes read from the TCP connection go in, and the payload for
// the application comes out; writes of the application go in, and bytes for the TCP connection
// come out. One strand at a time.
namespace brindlex::outbound {

class NodeStream {
 public:
  // `flow` is empty or the Vision flow.
  NodeStream(tls::ClientHandshake handshake, const vless::UserId& id, std::string flow,
             vless::Command command, vless::Destination destination);
  // The Vision halves hold on to the stream's inner TLS record: it stays where it was made.
  NodeStream(const NodeStream&) = delete;
  NodeStream& operator=(const NodeStream&) = delete;

  // The hello, the first bytes on the connection.
  ByteVector Start();

  // Whether the handshake is done, and writes may begin.
  bool Established() const { return channel_.has_value(); }

  struct Received {
    ByteVector to_node;   // the handshake's last flight
    ByteVector payload;   // for the application
    bool closed = false;  // the node ended its direction
    // The handshake finished with a server that is not the node, whose chain the handshake was
    // told to take for what it is: nothing of ours went to it, and the stream goes no further.
    std::optional<Error> refused;
  };
  Result<Received> FromNode(Bytes in);

  // One write of the application once established; the first carries the request header.
  Result<ByteVector> FromApplication(std::span<const Bytes> buffers);

  // After a refusal: the TLS channel to that server, the protocol it chose, and what it sent past
  // its Finished.
  tls::Channel TakeRefusedChannel() const { return handshake_.TakeChannel(); }
  const std::string& alpn() const { return handshake_.alpn(); }
  ByteVector RefusedPending() const { return ToVector(handshake_.Pending()); }

  // The request header alone, for an application that has sent nothing in time: with the Vision
  // flow it goes with a frame of padding only.
  ByteVector HeaderAlone();
  bool HeaderSent() const { return header_sent_; }

 private:
  Result<> Deliver(Bytes plain, Received& received);
  Result<> Records(Received& received);

  tls::ClientHandshake handshake_;
  vless::UserId id_;
  std::string flow_;
  vless::Command command_;
  vless::Destination destination_;
  bool header_sent_ = false;

  std::optional<tls::Channel> channel_;
  tls::RecordReader records_;
  vless::ResponseReader response_;
  vless::InnerTls inner_;
  std::optional<vless::VisionWriter> writer_;
  std::optional<vless::VisionReader> reader_;
  bool write_direct_ = false;
  bool read_direct_ = false;
  bool closed_ = false;
};

}  // namespace brindlex::outbound
