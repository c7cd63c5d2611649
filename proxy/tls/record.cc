#include "proxy/tls/record.h"

namespace brindlex::tls {

Result<std::optional<Record>> RecordReader::Next() {
  if (held_.size() < kRecordHeaderSize) return std::nullopt;
  const size_t size = LoadBig<uint16_t>(Bytes(held_).subspan(3));
  if (size > kMaxCiphertext) return Errorf("tls: a record of {} bytes", size);
  if (held_.size() < kRecordHeaderSize + size) return std::nullopt;
  Record record{static_cast<ContentType>(held_[0]),
                ByteVector(held_.begin(), held_.begin() + kRecordHeaderSize),
                ByteVector(held_.begin() + kRecordHeaderSize,
                           held_.begin() + static_cast<ptrdiff_t>(kRecordHeaderSize + size))};
  held_.erase(held_.begin(), held_.begin() + static_cast<ptrdiff_t>(kRecordHeaderSize + size));
  return record;
}

RecordProtection::RecordProtection(Suite suite, const TrafficKeys& keys)
    : aead_(SuiteAead(suite), Bytes(keys.key).first(SuiteKeySize(suite))), iv_(keys.iv) {}

std::array<uint8_t, 12> RecordProtection::Nonce() {
  std::array<uint8_t, 12> nonce{};
  StoreBig<uint64_t>(MutableBytes(nonce).last(8), sequence_++);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] ^= iv_[i];
  return nonce;
}

ByteVector RecordProtection::Seal(ContentType type, Bytes content) {
  CHECK(content.size() <= kMaxPlaintext);
  ByteVector record = {static_cast<uint8_t>(ContentType::kApplicationData), 0x03, 0x03};
  const size_t sealed = content.size() + 1 + crypto::kAeadTagSize;
  AppendBig<uint16_t>(record, static_cast<uint16_t>(sealed));
  ByteVector inner(content.begin(), content.end());
  inner.push_back(static_cast<uint8_t>(type));
  const ByteVector header = record;
  record.resize(kRecordHeaderSize + sealed);
  aead_.Seal(Nonce(), inner, header, MutableBytes(record).subspan(kRecordHeaderSize));
  crypto::Wipe(inner);
  return record;
}

Result<std::pair<ContentType, ByteVector>> RecordProtection::Open(const Record& record) {
  if (record.type != ContentType::kApplicationData || record.body.size() < crypto::kAeadTagSize) {
    return Error("tls: a record without protection after the server's hello");
  }
  ByteVector inner(record.body.size() - crypto::kAeadTagSize);
  if (!aead_.Open(Nonce(), record.body, record.header, inner)) {
    return Error("tls: a record that is not authentic");
  }
  while (!inner.empty() && inner.back() == 0) inner.pop_back();
  if (inner.empty()) return Error("tls: a protected record without a type");
  const auto type = static_cast<ContentType>(inner.back());
  inner.pop_back();
  if (inner.size() > kMaxPlaintext) return Error("tls: a protected record too long");
  return std::pair{type, std::move(inner)};
}

}  // namespace brindlex::tls
