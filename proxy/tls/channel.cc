#include "proxy/tls/channel.h"

#include <algorithm>

namespace brindlex::tls {
namespace {

constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;

TrafficKeys KeysOf(Suite suite, const TrafficSecret& secret) {
  return KeySchedule(suite).Keys(secret);
}

}  // namespace

TrafficSecret NextTrafficSecret(Suite suite, const TrafficSecret& secret) {
  TrafficSecret next;
  next.size = secret.size;
  HkdfExpandLabel(SuiteHash(suite), secret.view(), "traffic upd", {},
                  MutableBytes(next.bytes).first(next.size));
  return next;
}

Channel::Channel(Suite suite, const TrafficSecret& client, const TrafficSecret& server)
    : suite_(suite),
      client_secret_(client),
      server_secret_(server),
      sender_(suite, KeysOf(suite, client)),
      receiver_(suite, KeysOf(suite, server)) {}

ByteVector Channel::Seal(Bytes data) {
  ByteVector out;
  while (!data.empty()) {
    const Bytes piece = data.first(std::min(data.size(), kMaxPlaintext));
    data = data.subspan(piece.size());
    Append(out, sender_.Seal(ContentType::kApplicationData, piece));
  }
  return out;
}

Result<> Channel::TakeMessage(Bytes message, Opened& out) {
  const Bytes body = message.subspan(4);
  if (message[0] == kNewSessionTicket) return {};
  if (message[0] != kKeyUpdate || body.size() != 1 || body[0] > 1) {
    return Error("tls: the server sent a handshake message after the handshake");
  }
  server_secret_ = NextTrafficSecret(suite_, server_secret_);
  receiver_ = RecordProtection(suite_, KeysOf(suite_, server_secret_));
  if (body[0] == 1) {
    // Answered under the old keys, then the client's direction changes too.
    static constexpr uint8_t kUpdateNotRequested[] = {kKeyUpdate, 0, 0, 1, 0};
    Append(out.reply, sender_.Seal(ContentType::kHandshake, kUpdateNotRequested));
    client_secret_ = NextTrafficSecret(suite_, client_secret_);
    sender_ = RecordProtection(suite_, KeysOf(suite_, client_secret_));
  }
  return {};
}

Result<> Channel::Open(const Record& record, Opened& out) {
  if (closed_) return Error("tls: a record after the server's close");
  ASSIGN_OR_RETURN(auto opened, receiver_.Open(record));
  auto& [type, content] = opened;
  switch (type) {
    case ContentType::kApplicationData:
      if (!messages_.empty()) return Error("tls: data inside a handshake message");
      Append(out.data, content);
      return {};
    case ContentType::kAlert:
      if (content.size() == 2 && content[1] == 0) {
        closed_ = true;
        out.closed = true;
        return {};
      }
      return Errorf("tls: the server sent alert {}", content.size() == 2 ? content[1] : 0);
    case ContentType::kHandshake: {
      Append(messages_, content);
      while (messages_.size() >= 4) {
        const size_t size =
            4 + (size_t{messages_[1]} << 16 | size_t{messages_[2]} << 8 | messages_[3]);
        if (messages_.size() < size) break;
        const ByteVector message(messages_.begin(),
                                 messages_.begin() + static_cast<ptrdiff_t>(size));
        messages_.erase(messages_.begin(), messages_.begin() + static_cast<ptrdiff_t>(size));
        RETURN_IF_ERROR(TakeMessage(message, out));
        // New keys apply to the next record, so a record must not run on past a key update.
        if (message[0] == kKeyUpdate && !messages_.empty()) {
          return Error("tls: a key update inside a record");
        }
      }
      return {};
    }
    default:
      return Error("tls: an unexpected record");
  }
}

}  // namespace brindlex::tls
