#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "proxy/vless/destination.h"

// UDP inside a VLESS stream: with the Vision flow as one multiplexed stream per proxied flow, a
// frame per datagram; without it, plainly behind lengths.
namespace brindlex::vless {

// Longer datagrams do not fit a frame and are dropped.
inline constexpr size_t kMuxDatagramLimit = 8192 - 666;

using GlobalId = std::array<uint8_t, 8>;

// Frames the datagrams of one flow. The first frame opens the stream to `destination`; when its
// datagram names its own destination it also carries `global_id`: zeros, or the flow's name for
// full-cone UDP.
class MuxUdpWriter {
 public:
  explicit MuxUdpWriter(Destination destination, GlobalId global_id = {});

  // The frame of one datagram, which may name its own destination; none when the datagram is too
  // long to send.
  std::optional<ByteVector> Frame(Bytes datagram, const std::optional<Destination>& to = {});

 private:
  Destination destination_;
  GlobalId global_id_;
  bool first_ = true;
};

struct MuxDatagram {
  ByteVector data;
  std::optional<Destination> from;  // when the node names the sender

  bool operator==(const MuxDatagram&) const = default;
};

// Reads the node's frames, however the stream is split. Keepalives are skipped; a frame of any
// status but data or keepalive ends the stream with an error.
class MuxUdpReader {
 public:
  Result<> Feed(Bytes in, std::vector<MuxDatagram>& out);

 private:
  Result<> TakeFrames(std::vector<MuxDatagram>& out);

  ByteVector held_;
};

// UDP without the Vision flow: each datagram behind a 2-byte length, in both directions.
ByteVector PlainUdpFrame(Bytes datagram);

// Reads length-prefixed datagrams however the stream is split.
class PlainUdpReader {
 public:
  void Feed(Bytes in, std::vector<ByteVector>& out);

 private:
  ByteVector held_;
};

}  // namespace brindlex::vless
