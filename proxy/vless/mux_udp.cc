#include "proxy/vless/mux_udp.h"

namespace brindlex::vless {
namespace {

constexpr uint8_t kStatusNew = 1;
constexpr uint8_t kStatusKeep = 2;
constexpr uint8_t kStatusKeepalive = 4;
constexpr uint8_t kOptionData = 1;
constexpr uint8_t kNetworkUdp = 2;

}  // namespace

MuxUdpWriter::MuxUdpWriter(Destination destination, GlobalId global_id)
    : destination_(std::move(destination)), global_id_(global_id) {}

std::optional<ByteVector> MuxUdpWriter::Frame(Bytes datagram,
                                              const std::optional<Destination>& to) {
  if (datagram.size() > kMuxDatagramLimit) return std::nullopt;
  ByteVector metadata = {0, 0, first_ ? kStatusNew : kStatusKeep, kOptionData};
  if (first_) {
    metadata.push_back(kNetworkUdp);
    AppendDestination(metadata, destination_);
    if (to) Append(metadata, global_id_);
    first_ = false;
  } else if (to) {
    metadata.push_back(kNetworkUdp);
    AppendDestination(metadata, *to);
  }
  ByteVector frame;
  frame.reserve(2 + metadata.size() + 2 + datagram.size());
  AppendBig<uint16_t>(frame, static_cast<uint16_t>(metadata.size()));
  Append(frame, metadata);
  AppendBig<uint16_t>(frame, static_cast<uint16_t>(datagram.size()));
  Append(frame, datagram);
  return frame;
}

Result<> MuxUdpReader::Feed(Bytes in, std::vector<MuxDatagram>& out) {
  Append(held_, in);
  return TakeFrames(out);
}

Result<> MuxUdpReader::TakeFrames(std::vector<MuxDatagram>& out) {
  size_t at = 0;
  Result<> result;
  while (true) {
    const Bytes rest = Bytes(held_).subspan(at);
    if (rest.size() < 2) break;
    const size_t meta_size = LoadBig<uint16_t>(rest);
    if (meta_size < 4) {
      result = Errorf("vless: a multiplexed frame with {} bytes of metadata", meta_size);
      break;
    }
    if (rest.size() < 2 + meta_size) break;
    const Bytes meta = rest.subspan(2, meta_size);
    const uint8_t status = meta[2];
    const bool has_data = (meta[3] & kOptionData) != 0;
    size_t size = 2 + meta_size;
    size_t data_size = 0;
    if (has_data) {
      if (rest.size() < size + 2) break;
      data_size = LoadBig<uint16_t>(rest.subspan(size));
      size += 2;
      if (rest.size() < size + data_size) break;
    }
    if (status != kStatusKeep && status != kStatusKeepalive) {
      result = Errorf("vless: the node ended the multiplexed stream with status {}", status);
      break;
    }
    if (status == kStatusKeep && has_data) {
      MuxDatagram datagram{ToVector(rest.subspan(size, data_size)), std::nullopt};
      if (meta_size > 4 && meta[4] == kNetworkUdp) {
        auto from = ParseDestination(meta.subspan(5));
        if (!from) {
          result = from.error();
          break;
        }
        if (!*from) {
          result = Error("vless: a multiplexed frame names a sender it does not hold");
          break;
        }
        datagram.from = std::move((*from)->first);
      }
      out.push_back(std::move(datagram));
    }
    at += size + data_size;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(at));
  return result;
}

ByteVector PlainUdpFrame(Bytes datagram) {
  CHECK(datagram.size() <= 0xFFFF);
  ByteVector frame;
  AppendBig<uint16_t>(frame, static_cast<uint16_t>(datagram.size()));
  Append(frame, datagram);
  return frame;
}

void PlainUdpReader::Feed(Bytes in, std::vector<ByteVector>& out) {
  Append(held_, in);
  Bytes rest(held_);
  while (rest.size() >= 2 && rest.size() >= 2u + LoadBig<uint16_t>(rest)) {
    const size_t size = LoadBig<uint16_t>(rest);
    out.push_back(ToVector(rest.subspan(2, size)));
    rest = rest.subspan(2 + size);
  }
  held_.erase(held_.begin(), held_.end() - static_cast<ptrdiff_t>(rest.size()));
}

}  // namespace brindlex::vless
