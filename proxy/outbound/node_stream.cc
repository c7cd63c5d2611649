#include "proxy/outbound/node_stream.h"

#include <algorithm>

namespace brindlex::outbound {

NodeStream::NodeStream(tls::ClientHandshake handshake, const vless::UserId& id, std::string flow,
                       vless::Command command, vless::Destination destination)
    : handshake_(std::move(handshake)),
      id_(id),
      flow_(std::move(flow)),
      command_(command),
      destination_(std::move(destination)) {
  if (flow_ == vless::kVisionFlow) {
    writer_.emplace(id_, inner_);
    reader_.emplace(id_, inner_);
  }
}

ByteVector NodeStream::Start() { return handshake_.Start(); }

ByteVector NodeStream::Seal(Bytes stream) {
  ByteVector out;
  while (!stream.empty()) {
    const Bytes piece = stream.first(std::min(stream.size(), tls::kMaxPlaintext));
    stream = stream.subspan(piece.size());
    Append(out, sender_->Seal(tls::ContentType::kApplicationData, piece));
  }
  return out;
}

Result<ByteVector> NodeStream::FromApplication(std::span<const Bytes> buffers) {
  CHECK(Established());
  if (write_direct_) {
    ByteVector raw;
    for (Bytes buffer : buffers) Append(raw, buffer);
    return raw;
  }
  ByteVector stream;
  if (!header_sent_) {
    stream = vless::RequestHeader(id_, flow_, command_, destination_);
    header_sent_ = true;
  }
  if (!writer_) {
    for (Bytes buffer : buffers) Append(stream, buffer);
    return Seal(stream);
  }
  const auto framed = writer_->Write(buffers);
  Append(stream, framed.stream);
  ByteVector out = Seal(stream);
  write_direct_ = framed.direct;
  return out;
}

ByteVector NodeStream::HeaderAlone() {
  CHECK(Established() && !header_sent_);
  ByteVector stream = vless::RequestHeader(id_, flow_, command_, destination_);
  header_sent_ = true;
  if (writer_) Append(stream, writer_->PaddingOnly());
  return Seal(stream);
}

Result<> NodeStream::Deliver(Bytes plain, Received& received) {
  if (!response_.Done()) {
    ASSIGN_OR_RETURN(const size_t header, response_.Feed(plain));
    plain = plain.subspan(header);
  }
  if (plain.empty()) return {};
  if (!reader_) {
    Append(received.payload, plain);
    return {};
  }
  RETURN_IF_ERROR(reader_->Feed(plain, received.payload));
  return {};
}

Result<> NodeStream::Records(Received& received) {
  while (!read_direct_ && !closed_) {
    ASSIGN_OR_RETURN(auto record, records_.Next());
    if (!record) break;
    ASSIGN_OR_RETURN(auto opened, receiver_->Open(*record));
    auto& [type, content] = opened;
    if (type == tls::ContentType::kAlert) {
      // A close_notify ends the node's direction; any other alert is a failure.
      if (content.size() == 2 && content[1] == 0) {
        closed_ = true;
        received.closed = true;
        break;
      }
      return Errorf("tls: the node sent alert {}", content.size() == 2 ? content[1] : 0);
    }
    if (type == tls::ContentType::kHandshake) {
      // Session tickets are not used; a key update is not offered by this client.
      if (!content.empty() &&
          content[0] == static_cast<uint8_t>(tls::HandshakeType::kNewSessionTicket)) {
        continue;
      }
      return Error("tls: the node sent a handshake message after the handshake");
    }
    if (type != tls::ContentType::kApplicationData) return Error("tls: an unexpected record");
    RETURN_IF_ERROR(Deliver(content, received));
    if (reader_ && reader_->Direct()) {
      // From here the node writes to the TCP connection itself: what was read past this record
      // is payload already.
      read_direct_ = true;
      Append(received.payload, records_.TakePending());
    }
  }
  return {};
}

Result<NodeStream::Received> NodeStream::FromNode(Bytes in) {
  Received received;
  if (read_direct_) {
    Append(received.payload, in);
    return received;
  }
  if (!Established()) {
    ASSIGN_OR_RETURN(auto progress, handshake_.Feed(in));
    received.to_node = std::move(progress.send);
    if (!progress.done) return received;
    sender_ = handshake_.TakeSender();
    receiver_ = handshake_.TakeReceiver();
    records_.Feed(handshake_.Pending());
  } else {
    records_.Feed(in);
  }
  RETURN_IF_ERROR(Records(received));
  return received;
}

}  // namespace brindlex::outbound
