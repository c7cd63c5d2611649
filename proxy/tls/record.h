#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/crypto/aead.h"
#include "base/error.h"
#include "proxy/tls/key_schedule.h"

// The TLS 1.3 record layer: records cut from a byte stream, and their protection.
namespace brindlex::tls {

enum class ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

inline constexpr size_t kRecordHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 1 << 14;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct Record {
  ContentType type;
  ByteVector header;  // the 5 bytes as received: the additional data of a protected record
  ByteVector body;
};

// Cuts records from the stream however it is split. A record longer than TLS allows is an error.
class RecordReader {
 public:
  void Feed(Bytes in) { Append(held_, in); }

  // The next whole record, or none until more bytes arrive.
  Result<std::optional<Record>> Next();

  // Bytes received past the records taken so far.
  Bytes Pending() const { return held_; }

  // Takes those bytes, as when the stream stops being records.
  ByteVector TakePending() { return std::exchange(held_, {}); }

 private:
  ByteVector held_;
};

// One direction's protection under one traffic secret. Sequence numbers start at 0.
class RecordProtection {
 public:
  RecordProtection(Suite suite, const TrafficKeys& keys);

  // A whole protected record of the content and its real type.
  ByteVector Seal(ContentType type, Bytes content);

  // The content and its real type, padding removed; an error when the record is not authentic.
  Result<std::pair<ContentType, ByteVector>> Open(const Record& record);

 private:
  std::array<uint8_t, 12> Nonce();

  crypto::Aead aead_;
  crypto::Secret<12> iv_;
  uint64_t sequence_ = 0;
};

}  // namespace brindlex::tls
