#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "proxy/vless/header.h"

// The Vision flow: both directions of a proxied connection start as frames of content and zero
// padding, so that the lengths of the inner handshake do not show through the outer one. When the
// inner traffic turns out to be TLS 1.3, each direction ends its padding at the first
// application-data record and switches to direct mode, in which the payload is written straight
// to the TCP connection, outside the outer encryption.
namespace brindlex::vless {

// The largest frame, id included, and so the most content one frame carries.
inline constexpr size_t kVisionFrameLimit = 8192;
inline constexpr size_t kVisionContentLimit = kVisionFrameLimit - 21;

enum class VisionCommand : uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

// What the first payloads of a connection tell about the traffic inside it. Both directions of a
// connection share one, since the client's direction learns of TLS 1.3 from the server's hello.
// Not safe for concurrent use: the connection's strand owns it.
class InnerTls {
 public:
  // Looks at one payload buffer for a TLS hello.
  void Inspect(Bytes buffer);

  bool IsTls() const { return tls_; }
  bool IsTls12OrNewer() const { return tls12_; }

  // Direct mode carries inner TLS 1.3 of any cipher suite but TLS_AES_128_CCM_8_SHA256.
  bool DirectAllowed() const { return tls13_ && cipher_ != 0x1305; }

 private:
  bool tls_ = false;
  bool tls12_ = false;
  bool tls13_ = false;
  uint16_t cipher_ = 0;
};

// Draws a uniform number in [0, bound). Tests fix it; the engine uses the fast generator.
using Draw = std::function<uint64_t(uint64_t bound)>;
uint64_t DefaultDraw(uint64_t bound);

// The sending half of one direction.
class VisionWriter {
 public:
  VisionWriter(const UserId& id, InnerTls& tls, Draw draw = DefaultDraw);

  struct Output {
    ByteVector stream;    // for the outer encrypted stream
    bool direct = false;  // from now on, write payload to the TCP connection itself
  };

  // Frames one write of the application, given as the buffers it came in. Once padding has
  // ended, the payload passes through unchanged.
  Output Write(std::span<const Bytes> buffers);

  // A frame without content, for a request header that waited in vain for its first payload.
  ByteVector PaddingOnly();

  bool Padding() const { return padding_; }

 private:
  void Frame(ByteVector& out, Bytes content, VisionCommand command, bool long_padding);

  UserId id_;
  InnerTls& tls_;
  Draw draw_;
  bool first_ = true;
  bool padding_ = true;
  bool direct_ = false;
  int inspections_ = 8;
};

// The receiving half of one direction. Takes the outer stream however it is split.
class VisionReader {
 public:
  VisionReader(const UserId& id, InnerTls& tls);

  // Appends the payload in `in` to `out`. After a frame with the direct command, Direct() is true
  // and the payload continues on the TCP connection itself; bytes of the outer stream that were
  // already read past that frame are payload too, and go to `out` in order.
  Result<> Feed(Bytes in, ByteVector& out);

  // The end of the outer stream: bytes held back while looking for the first frame are payload.
  // A stream that ends inside a frame is an error.
  Result<> Finish(ByteVector& out);

  bool Direct() const { return state_ == State::kDirect; }

 private:
  enum class State { kFirst, kHeader, kContent, kPadding, kPlain, kDirect };

  void Deliver(Bytes content, ByteVector& out);
  Result<> TakeHeader();
  void Settle(ByteVector& out);

  UserId id_;
  InnerTls& tls_;
  State state_ = State::kFirst;
  ByteVector held_;  // a header in pieces
  size_t content_ = 0;
  size_t padding_ = 0;
  VisionCommand command_ = VisionCommand::kContinue;
  int inspections_ = 8;
};

}  // namespace brindlex::vless
