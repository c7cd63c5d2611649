#include "proxy/tls/key_schedule.h"

#include <string>

namespace brindlex::tls {

std::optional<Suite> SuiteFromCode(uint16_t code) {
  switch (code) {
    case 0x1301:
    case 0x1302:
    case 0x1303:
      return static_cast<Suite>(code);
    default:
      return std::nullopt;
  }
}

crypto::Hash SuiteHash(Suite suite) {
  return suite == Suite::kAes256Gcm ? crypto::Hash::kSha384 : crypto::Hash::kSha256;
}

crypto::Aead::Algorithm SuiteAead(Suite suite) {
  switch (suite) {
    case Suite::kAes128Gcm:
      return crypto::Aead::kAes128Gcm;
    case Suite::kAes256Gcm:
      return crypto::Aead::kAes256Gcm;
    case Suite::kChaCha20:
      return crypto::Aead::kChaCha20Poly1305;
  }
  Panic("unknown suite");
}

size_t SuiteKeySize(Suite suite) { return suite == Suite::kAes128Gcm ? 16 : 32; }

void HkdfExpandLabel(crypto::Hash hash, Bytes secret, std::string_view label, Bytes context,
                     MutableBytes out) {
  CHECK(out.size() <= 0xFFFF && label.size() <= 249 && context.size() <= 255);
  ByteVector info;
  AppendBig<uint16_t>(info, static_cast<uint16_t>(out.size()));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  Append(info, AsBytes("tls13 "));
  Append(info, AsBytes(label));
  info.push_back(static_cast<uint8_t>(context.size()));
  Append(info, context);
  crypto::HkdfExpand(hash, secret, info, out);
}

KeySchedule::KeySchedule(Suite suite) : suite_(suite), hash_(SuiteHash(suite)) {}

TrafficSecret KeySchedule::EmptyHash() const {
  TrafficSecret empty;
  empty.size = crypto::DigestSize(hash_);
  crypto::Hasher(hash_).Digest(MutableBytes(empty.bytes).first(empty.size));
  return empty;
}

TrafficSecret KeySchedule::Derive(const TrafficSecret& secret, std::string_view label,
                                  Bytes hash) const {
  TrafficSecret out;
  out.size = crypto::DigestSize(hash_);
  HkdfExpandLabel(hash_, secret.view(), label, hash, MutableBytes(out.bytes).first(out.size));
  return out;
}

void KeySchedule::Handshake(Bytes shared_secret, Bytes transcript_hash) {
  const size_t size = crypto::DigestSize(hash_);
  const crypto::Secret<48> zeros;
  TrafficSecret early;
  early.size = size;
  crypto::HkdfExtract(hash_, {}, Bytes(zeros).first(size), MutableBytes(early.bytes).first(size));
  const TrafficSecret empty = EmptyHash();
  const TrafficSecret salt = Derive(early, "derived", empty.view());
  handshake_secret_.size = size;
  crypto::HkdfExtract(hash_, salt.view(), shared_secret,
                      MutableBytes(handshake_secret_.bytes).first(size));
  client_handshake_ = Derive(handshake_secret_, "c hs traffic", transcript_hash);
  server_handshake_ = Derive(handshake_secret_, "s hs traffic", transcript_hash);
  const TrafficSecret master_salt = Derive(handshake_secret_, "derived", empty.view());
  master_secret_.size = size;
  crypto::HkdfExtract(hash_, master_salt.view(), Bytes(zeros).first(size),
                      MutableBytes(master_secret_.bytes).first(size));
}

void KeySchedule::Application(Bytes transcript_hash) {
  client_application_ = Derive(master_secret_, "c ap traffic", transcript_hash);
  server_application_ = Derive(master_secret_, "s ap traffic", transcript_hash);
}

TrafficKeys KeySchedule::Keys(const TrafficSecret& secret) const {
  TrafficKeys keys;
  HkdfExpandLabel(hash_, secret.view(), "key", {},
                  MutableBytes(keys.key).first(SuiteKeySize(suite_)));
  HkdfExpandLabel(hash_, secret.view(), "iv", {}, keys.iv);
  return keys;
}

TrafficSecret KeySchedule::Finished(const TrafficSecret& secret, Bytes transcript_hash) const {
  const TrafficSecret key = Derive(secret, "finished", {});
  TrafficSecret verify;
  verify.size = key.size;
  crypto::Hmac(hash_, key.view(), {transcript_hash}, MutableBytes(verify.bytes).first(verify.size));
  return verify;
}

}  // namespace brindlex::tls
