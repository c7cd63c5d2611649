#include "proxy/vless/vision.h"

#include <algorithm>

#include "base/random.h"

namespace brindlex::vless {
namespace {

constexpr size_t kLongContent = 900;
constexpr uint64_t kLongSpread = 500;
constexpr uint64_t kShortSpread = 256;
constexpr size_t kHeaderSize = 5;

bool StartsWith(Bytes buffer, std::initializer_list<uint8_t> prefix) {
  return buffer.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), buffer.begin());
}

// Whether the buffers, end to end, are whole TLS records and nothing else.
bool CompleteRecords(std::span<const Bytes> buffers) {
  ByteVector joined;
  for (Bytes buffer : buffers) Append(joined, buffer);
  Bytes rest(joined);
  while (!rest.empty()) {
    if (rest.size() < 5) return false;
    const size_t size = 5 + LoadBig<uint16_t>(rest.subspan(3));
    if (rest.size() < size) return false;
    rest = rest.subspan(size);
  }
  return true;
}

}  // namespace

uint64_t DefaultDraw(uint64_t bound) { return RandomBelow(bound); }

void InnerTls::Inspect(Bytes buffer) {
  if (StartsWith(buffer, {0x16, 0x03}) && buffer.size() > 5 && buffer[5] == 1) tls_ = true;
  if (!StartsWith(buffer, {0x16, 0x03, 0x03}) || buffer.size() <= 5 || buffer[5] != 2) return;
  tls_ = true;
  tls12_ = true;
  // Record header, handshake header, version and random come before the session id.
  constexpr size_t kSessionId = 5 + 4 + 2 + 32;
  if (buffer.size() > kSessionId) {
    const size_t cipher = kSessionId + 1 + buffer[kSessionId];
    if (buffer.size() >= cipher + 2) cipher_ = LoadBig<uint16_t>(buffer.subspan(cipher));
  }
  static constexpr uint8_t kVersion13[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  tls13_ = !std::ranges::search(buffer, kVersion13).empty();
}

VisionWriter::VisionWriter(const UserId& id, InnerTls& tls, Draw draw)
    : id_(id), tls_(tls), draw_(std::move(draw)) {}

void VisionWriter::Frame(ByteVector& out, Bytes content, VisionCommand command, bool long_padding) {
  CHECK(content.size() <= kVisionContentLimit);
  size_t padding = 0;
  if (long_padding && content.size() < kLongContent) {
    padding = draw_(kLongSpread) + kLongContent - content.size();
  } else {
    padding = draw_(kShortSpread);
  }
  padding = std::min(padding, kVisionContentLimit - content.size());
  if (first_) {
    Append(out, id_);
    first_ = false;
  }
  out.push_back(static_cast<uint8_t>(command));
  AppendBig<uint16_t>(out, static_cast<uint16_t>(content.size()));
  AppendBig<uint16_t>(out, static_cast<uint16_t>(padding));
  Append(out, content);
  out.resize(out.size() + padding, 0);
}

ByteVector VisionWriter::PaddingOnly() {
  ByteVector out;
  if (padding_) Frame(out, {}, VisionCommand::kContinue, true);
  return out;
}

VisionWriter::Output VisionWriter::Write(std::span<const Bytes> buffers) {
  Output output;
  for (size_t i = 0; i < buffers.size(); ++i) {
    Bytes buffer = buffers[i];
    if (!padding_) {
      Append(output.stream, buffer);
      continue;
    }
    if (inspections_ > 0) {
      tls_.Inspect(buffer);
      --inspections_;
    }
    if (tls_.IsTls() && StartsWith(buffer, {0x17, 0x03, 0x03}) &&
        CompleteRecords(buffers.subspan(i))) {
      // The first application data: this write is the last one padded.
      const VisionCommand last =
          tls_.DirectAllowed() ? VisionCommand::kDirect : VisionCommand::kEnd;
      for (size_t j = i; j < buffers.size(); ++j) {
        Bytes rest = buffers[j];
        do {
          const Bytes chunk = rest.first(std::min(rest.size(), kVisionContentLimit));
          rest = rest.subspan(chunk.size());
          const bool final = rest.empty() && j + 1 == buffers.size();
          Frame(output.stream, chunk, final ? last : VisionCommand::kContinue, true);
        } while (!rest.empty());
      }
      padding_ = false;
      direct_ = last == VisionCommand::kDirect;
      output.direct = direct_;
      return output;
    }
    if (!tls_.IsTls12OrNewer() && inspections_ < 2) {
      // Not the TLS that Vision can see through: stop padding here.
      const Bytes chunk = buffer.first(std::min(buffer.size(), kVisionContentLimit));
      Frame(output.stream, chunk, VisionCommand::kEnd, tls_.IsTls());
      Append(output.stream, buffer.subspan(chunk.size()));
      padding_ = false;
      continue;
    }
    do {
      const Bytes chunk = buffer.first(std::min(buffer.size(), kVisionContentLimit));
      buffer = buffer.subspan(chunk.size());
      Frame(output.stream, chunk, VisionCommand::kContinue, tls_.IsTls());
    } while (!buffer.empty());
  }
  output.direct = direct_;
  return output;
}

VisionReader::VisionReader(const UserId& id, InnerTls& tls) : id_(id), tls_(tls) {}

void VisionReader::Deliver(Bytes content, ByteVector& out) {
  if (inspections_ > 0) {
    tls_.Inspect(content);
    --inspections_;
  }
  Append(out, content);
}

Result<> VisionReader::TakeHeader() {
  if (held_[0] > 2) return Errorf("vision: unknown frame command {}", held_[0]);
  command_ = static_cast<VisionCommand>(held_[0]);
  content_ = LoadBig<uint16_t>(Bytes(held_).subspan(1));
  padding_ = LoadBig<uint16_t>(Bytes(held_).subspan(3));
  held_.clear();
  state_ = State::kContent;
  return {};
}

// Moves past the parts of a frame that are complete, empty ones included.
void VisionReader::Settle(ByteVector& out) {
  if (state_ == State::kContent && held_.size() == content_) {
    if (!held_.empty()) Deliver(held_, out);
    held_.clear();
    state_ = State::kPadding;
  }
  if (state_ == State::kPadding && padding_ == 0) {
    state_ = command_ == VisionCommand::kContinue ? State::kHeader
             : command_ == VisionCommand::kEnd    ? State::kPlain
                                                  : State::kDirect;
  }
}

Result<> VisionReader::Feed(Bytes in, ByteVector& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::kFirst: {
        const size_t take = std::min(in.size(), id_.size() + kHeaderSize - held_.size());
        Append(held_, in.first(take));
        in = in.subspan(take);
        if (held_.size() < id_.size() + kHeaderSize) break;
        if (!std::equal(id_.begin(), id_.end(), held_.begin())) {
          // The node does not pad this direction.
          state_ = State::kPlain;
          Append(out, held_);
          held_.clear();
          break;
        }
        held_.erase(held_.begin(), held_.begin() + id_.size());
        RETURN_IF_ERROR(TakeHeader());
        break;
      }
      case State::kHeader: {
        const size_t take = std::min(in.size(), kHeaderSize - held_.size());
        Append(held_, in.first(take));
        in = in.subspan(take);
        if (held_.size() == kHeaderSize) RETURN_IF_ERROR(TakeHeader());
        break;
      }
      case State::kContent: {
        const size_t take = std::min(in.size(), content_ - held_.size());
        Append(held_, in.first(take));
        in = in.subspan(take);
        break;
      }
      case State::kPadding: {
        const size_t take = std::min(in.size(), padding_);
        in = in.subspan(take);
        padding_ -= take;
        break;
      }
      case State::kPlain:
      case State::kDirect:
        Append(out, in);
        in = {};
        break;
    }
    Settle(out);
  }
  return {};
}

Result<> VisionReader::Finish(ByteVector& out) {
  if (state_ == State::kFirst) {
    Append(out, held_);
    held_.clear();
    state_ = State::kPlain;
    return {};
  }
  if (state_ == State::kPlain || state_ == State::kDirect ||
      (state_ == State::kHeader && held_.empty())) {
    return {};
  }
  return Error("vision: the stream ended inside a frame");
}

}  // namespace brindlex::vless
