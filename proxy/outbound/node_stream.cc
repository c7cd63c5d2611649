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
    return channel_->Seal(stream);
  }
  const auto framed = writer_->Write(buffers);
  Append(stream, framed.stream);
  ByteVector out = channel_->Seal(stream);
  write_direct_ = framed.direct;
  return out;
}

ByteVector NodeStream::HeaderAlone() {
  CHECK(Established() && !header_sent_);
  ByteVector stream = vless::RequestHeader(id_, flow_, command_, destination_);
  header_sent_ = true;
  if (writer_) Append(stream, writer_->PaddingOnly());
  return channel_->Seal(stream);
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
    tls::Channel::Opened opened;
    RETURN_IF_ERROR(channel_->Open(*record, opened));
    Append(received.to_node, opened.reply);
    if (opened.closed) {
      closed_ = true;
      received.closed = true;
    }
    RETURN_IF_ERROR(Deliver(opened.data, received));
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
    if (handshake_.refused()) {
      received.refused = handshake_.refused();
      return received;
    }
    channel_.emplace(handshake_.TakeChannel());
    records_.Feed(handshake_.Pending());
  } else {
    records_.Feed(in);
  }
  RETURN_IF_ERROR(Records(received));
  return received;
}

}  // namespace brindlex::outbound
