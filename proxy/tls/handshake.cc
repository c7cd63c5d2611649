#include "proxy/tls/handshake.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "proxy/tls/signature.h"

namespace brindlex::tls {
namespace {

// The random of a HelloRetryRequest: SHA-256 of "HelloRetryRequest".
constexpr uint8_t kRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

constexpr size_t kMlKem768Ciphertext = 1088;
constexpr size_t kMaxCertificateSize = 1 << 20;

// A bounded reader over a message body. Once a read fails, every later one fails too, so that
// checking the last of a sequence checks them all.
class Reader {
 public:
  explicit Reader(Bytes in) : in_(in) {}

  bool Empty() const { return in_.empty(); }

  std::optional<uint32_t> Int(size_t size) {
    if (failed_ || in_.size() < size) {
      failed_ = true;
      return std::nullopt;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value = value << 8 | in_[i];
    in_ = in_.subspan(size);
    return value;
  }

  std::optional<Bytes> Take(size_t size) {
    if (failed_ || in_.size() < size) {
      failed_ = true;
      return std::nullopt;
    }
    const Bytes taken = in_.first(size);
    in_ = in_.subspan(size);
    return taken;
  }

  // A block behind a length of `size` bytes.
  std::optional<Bytes> Block(size_t size) {
    const auto length = Int(size);
    if (!length) return std::nullopt;
    return Take(*length);
  }

 private:
  Bytes in_;
  bool failed_ = false;
};

Error Malformed(std::string_view what) { return Errorf("tls: the server's {} is malformed", what); }

}  // namespace

std::optional<HandshakeMessage> HandshakeReader::Next() {
  if (held_.size() < 4) return std::nullopt;
  const size_t size = 4 + (size_t{held_[1]} << 16 | size_t{held_[2]} << 8 | held_[3]);
  if (held_.size() < size) return std::nullopt;
  HandshakeMessage message{static_cast<HandshakeType>(held_[0]),
                           ByteVector(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(size))};
  held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(size));
  return message;
}

Result<ServerHello> ParseServerHello(Bytes body, Bytes session_id) {
  Reader in(body);
  const auto version = in.Int(2);
  const auto random = in.Take(32);
  const auto echoed = in.Block(1);
  const auto cipher = in.Int(2);
  const auto compression = in.Int(1);
  const auto extensions = in.Block(2);
  if (!extensions || !in.Empty()) return Malformed("hello");
  if (*version != 0x0303 || *compression != 0) return Malformed("hello");
  if (!std::ranges::equal(*echoed, session_id)) {
    return Error("tls: the server did not echo the session id");
  }
  ServerHello hello;
  hello.cipher = static_cast<uint16_t>(*cipher);
  hello.retry = std::ranges::equal(*random, kRetryRandom);
  bool tls13 = false;
  Reader list(*extensions);
  while (!list.Empty()) {
    const auto type = list.Int(2);
    const auto data = list.Block(2);
    if (!data) return Malformed("hello");
    Reader value(*data);
    if (*type == 0x002B) {
      tls13 = value.Int(2) == 0x0304u && value.Empty();
    } else if (*type == 0x0033) {
      const auto group = value.Int(2);
      if (!group) return Malformed("key share");
      hello.group = static_cast<uint16_t>(*group);
      if (!hello.retry) {
        const auto share = value.Block(2);
        if (!share || !value.Empty()) return Malformed("key share");
        hello.key_share = ToVector(*share);
      }
    }
  }
  if (!tls13) return Error("tls: the server does not speak TLS 1.3");
  return hello;
}

Result<std::vector<ByteVector>> ParseCertificate(Bytes body) {
  Reader in(body);
  const auto context = in.Block(1);
  const auto list = in.Block(3);
  if (!list || !in.Empty() || !context->empty()) return Malformed("certificate");
  std::vector<ByteVector> chain;
  Reader entries(*list);
  while (!entries.Empty()) {
    const auto der = entries.Block(3);
    const auto extensions = entries.Block(2);
    if (!extensions || der->empty()) return Malformed("certificate");
    chain.push_back(ToVector(*der));
  }
  if (chain.empty()) return Error("tls: the server sent no certificate");
  return chain;
}

Result<ByteVector> DecompressCertificate(Bytes body) {
  Reader in(body);
  const auto algorithm = in.Int(2);
  const auto size = in.Int(3);
  const auto compressed = in.Block(3);
  if (!compressed || !in.Empty()) return Malformed("compressed certificate");
  if (*algorithm != 2)
    return Errorf("tls: the server compressed its certificate with {}", *algorithm);
  if (*size == 0 || *size > kMaxCertificateSize) return Malformed("compressed certificate");
  ByteVector out(*size);
  size_t written = out.size();
  if (BrotliDecoderDecompress(compressed->size(), compressed->data(), &written, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      written != out.size()) {
    return Malformed("compressed certificate");
  }
  return out;
}

ClientHandshake::ClientHandshake(ClientHello hello, CertificateCheck check)
    : hello_(std::move(hello)), check_(std::move(check)) {}

std::optional<Suite> ClientHandshake::suite() const {
  if (!schedule_) return std::nullopt;
  return schedule_->suite();
}

Channel ClientHandshake::TakeChannel() const {
  CHECK(state_ == State::kDone);
  return Channel(schedule_->suite(), schedule_->client_application(),
                 schedule_->server_application());
}

ByteVector ClientHandshake::Start() {
  CHECK(state_ == State::kStart);
  state_ = State::kServerHello;
  return HelloRecord(hello_.message);
}

ByteVector ClientHandshake::TranscriptHash() const {
  ByteVector hash(crypto::DigestSize(SuiteHash(schedule_->suite())));
  transcript_->Digest(hash);
  return hash;
}

Result<> ClientHandshake::TakeServerHello(const HandshakeMessage& message) {
  if (message.type != HandshakeType::kServerHello)
    return Error("tls: the server did not say hello");
  const Bytes session_id = Bytes(hello_.message).subspan(kSessionIdOffset, 32);
  ASSIGN_OR_RETURN(const ServerHello hello, ParseServerHello(message.body(), session_id));
  if (hello.retry) return Error("tls: the server asked for another hello");
  const auto suite = SuiteFromCode(hello.cipher);
  if (!suite) return Errorf("tls: the server chose cipher suite {:#06x}", hello.cipher);

  ByteVector shared;
  if (hello.group == kGroupX25519 && hello.key_share.size() == 32) {
    crypto::X25519Public peer{};
    std::ranges::copy(hello.key_share, peer.begin());
    const auto secret = crypto::X25519(hello_.keys.x25519, peer);
    if (!secret) return Error("tls: the server's key share is unusable");
    shared.assign(secret->begin(), secret->end());
  } else if (hello.group == kGroupX25519MlKem768 &&
             hello.key_share.size() == kMlKem768Ciphertext + 32) {
    const auto kem =
        hello_.keys.ml_kem.Decapsulate(Bytes(hello.key_share).first(kMlKem768Ciphertext));
    crypto::X25519Public peer{};
    std::ranges::copy(Bytes(hello.key_share).subspan(kMlKem768Ciphertext), peer.begin());
    const auto ecdh = crypto::X25519(hello_.keys.hybrid_x25519, peer);
    if (!kem || !ecdh) return Error("tls: the server's key share is unusable");
    shared.assign(kem->begin(), kem->end());
    Append(shared, *ecdh);
  } else {
    return Errorf("tls: the server chose key share group {:#06x}", hello.group);
  }

  schedule_ = std::make_unique<KeySchedule>(*suite);
  transcript_ = std::make_unique<crypto::Hasher>(SuiteHash(*suite));
  transcript_->Update(hello_.message).Update(message.bytes);
  schedule_->Handshake(shared, TranscriptHash());
  crypto::Wipe(shared);
  receiver_ =
      std::make_unique<RecordProtection>(*suite, schedule_->Keys(schedule_->server_handshake()));
  sender_ =
      std::make_unique<RecordProtection>(*suite, schedule_->Keys(schedule_->client_handshake()));
  state_ = State::kExtensions;
  return {};
}

Result<> ClientHandshake::TakeEncrypted(const HandshakeMessage& message, ByteVector& send) {
  switch (state_) {
    case State::kExtensions: {
      if (message.type != HandshakeType::kEncryptedExtensions) return Malformed("extensions");
      Reader in(message.body());
      const auto list = in.Block(2);
      if (!list || !in.Empty()) return Malformed("extensions");
      Reader extensions(*list);
      while (!extensions.Empty()) {
        const auto type = extensions.Int(2);
        const auto data = extensions.Block(2);
        if (!data) return Malformed("extensions");
        if (*type == 0x0010) {
          Reader protocols(*data);
          const auto names = protocols.Block(2);
          if (!names) return Malformed("extensions");
          Reader name(*names);
          const auto first = name.Block(1);
          if (!first) return Malformed("extensions");
          alpn_ = std::string(AsText(*first));
        }
      }
      state_ = State::kCertificate;
      break;
    }
    case State::kCertificate: {
      if (message.type == HandshakeType::kCertificateRequest) {
        return Error("tls: the server asked for a client certificate");
      }
      if (message.type == HandshakeType::kCompressedCertificate) {
        ASSIGN_OR_RETURN(const ByteVector body, DecompressCertificate(message.body()));
        ASSIGN_OR_RETURN(chain_, ParseCertificate(body));
      } else if (message.type == HandshakeType::kCertificate) {
        ASSIGN_OR_RETURN(chain_, ParseCertificate(message.body()));
      } else {
        return Malformed("certificate");
      }
      if (Result<> checked = check_(chain_); !checked) {
        if (!complete_despite_ || !checked.error().Is(*complete_despite_)) return checked.error();
        refused_ = checked.error();
      }
      state_ = State::kVerify;
      break;
    }
    case State::kVerify: {
      if (message.type != HandshakeType::kCertificateVerify) return Malformed("signature");
      Reader in(message.body());
      const auto scheme = in.Int(2);
      const auto signature = in.Block(2);
      if (!signature || !in.Empty()) return Malformed("signature");
      RETURN_IF_ERROR(VerifySignature(static_cast<uint16_t>(*scheme), chain_.front(),
                                      ServerSignedContent(TranscriptHash()), *signature));
      state_ = State::kFinished;
      break;
    }
    case State::kFinished: {
      if (message.type != HandshakeType::kFinished) return Malformed("Finished");
      const TrafficSecret want =
          schedule_->Finished(schedule_->server_handshake(), TranscriptHash());
      if (!crypto::ConstantTimeEqual(message.body(), want.view())) {
        return Error("tls: the server's Finished does not verify");
      }
      transcript_->Update(message.bytes);
      const ByteVector through_server = TranscriptHash();
      const TrafficSecret verify =
          schedule_->Finished(schedule_->client_handshake(), through_server);
      ByteVector finished = {static_cast<uint8_t>(HandshakeType::kFinished), 0, 0,
                             static_cast<uint8_t>(verify.size)};
      Append(finished, verify.view());
      // The browser sends the compatibility ChangeCipherSpec before its Finished.
      send = {20, 0x03, 0x03, 0x00, 0x01, 0x01};
      Append(send, sender_->Seal(ContentType::kHandshake, finished));
      schedule_->Application(through_server);
      state_ = State::kDone;
      return {};
    }
    default:
      return Error("tls: a handshake message after the handshake");
  }
  transcript_->Update(message.bytes);
  return {};
}

Result<ClientHandshake::Progress> ClientHandshake::Feed(Bytes in) {
  CHECK(state_ != State::kStart);
  Progress progress;
  records_.Feed(in);
  while (state_ != State::kDone) {
    ASSIGN_OR_RETURN(auto record, records_.Next());
    if (!record) break;
    if (record->type == ContentType::kChangeCipherSpec && state_ != State::kServerHello &&
        !seen_change_cipher_spec_ && record->body == ByteVector{1}) {
      seen_change_cipher_spec_ = true;
      continue;
    }
    if (record->type == ContentType::kAlert) {
      return Errorf("tls: the server sent alert {}",
                    record->body.size() == 2 ? record->body[1] : 0);
    }
    if (state_ == State::kServerHello) {
      if (record->type != ContentType::kHandshake) return Malformed("hello");
      messages_.Feed(record->body);
    } else {
      ASSIGN_OR_RETURN(auto opened, receiver_->Open(*record));
      if (opened.first == ContentType::kAlert) {
        return Errorf("tls: the server sent alert {}",
                      opened.second.size() == 2 ? opened.second[1] : 0);
      }
      if (opened.first != ContentType::kHandshake)
        return Error("tls: data before the handshake ended");
      messages_.Feed(opened.second);
    }
    while (auto message = messages_.Next()) {
      if (state_ == State::kServerHello) {
        RETURN_IF_ERROR(TakeServerHello(*message));
        // Keys change here, so a message must not run on in the same record.
        if (!messages_.Empty()) return Malformed("hello");
        break;
      }
      RETURN_IF_ERROR(TakeEncrypted(*message, progress.send));
      if (state_ == State::kDone && !messages_.Empty()) return Malformed("Finished");
    }
  }
  progress.done = state_ == State::kDone;
  return progress;
}

}  // namespace brindlex::tls
