#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/crypto/aead.h"
#include "base/crypto/hash.h"
#include "base/crypto/secret.h"

// The TLS 1.3 key schedule (RFC 8446, section 7) for the three suites the client offers.
namespace brindlex::tls {

enum class Suite : uint16_t { kAes128Gcm = 0x1301, kAes256Gcm = 0x1302, kChaCha20 = 0x1303 };

// The suite of a code, or none for one this client does not offer.
std::optional<Suite> SuiteFromCode(uint16_t code);

crypto::Hash SuiteHash(Suite suite);
crypto::Aead::Algorithm SuiteAead(Suite suite);
size_t SuiteKeySize(Suite suite);

// A secret of the schedule: as long as the suite's hash. Wipes itself.
struct TrafficSecret {
  crypto::Secret<48> bytes;
  size_t size = 0;

  Bytes view() const { return Bytes(bytes).first(size); }
};

// What one direction's record protection needs.
struct TrafficKeys {
  crypto::Secret<32> key;  // the first SuiteKeySize bytes are used
  crypto::Secret<12> iv;
};

// HKDF-Expand-Label: `out` is filled.
void HkdfExpandLabel(crypto::Hash hash, Bytes secret, std::string_view label, Bytes context,
                     MutableBytes out);

// The secrets of one full handshake without a pre-shared key. Each step takes the transcript hash
// at its point of the handshake.
class KeySchedule {
 public:
  explicit KeySchedule(Suite suite);

  Suite suite() const { return suite_; }

  // After the ServerHello, with the key exchange's shared secret.
  void Handshake(Bytes shared_secret, Bytes transcript_hash);

  // After the server's Finished.
  void Application(Bytes transcript_hash);

  const TrafficSecret& client_handshake() const { return client_handshake_; }
  const TrafficSecret& server_handshake() const { return server_handshake_; }
  const TrafficSecret& client_application() const { return client_application_; }
  const TrafficSecret& server_application() const { return server_application_; }

  TrafficKeys Keys(const TrafficSecret& secret) const;

  // The verify_data of a Finished message sent under `secret`'s direction.
  TrafficSecret Finished(const TrafficSecret& secret, Bytes transcript_hash) const;

  // The hash of the empty string, for a secret derived without messages.
  TrafficSecret EmptyHash() const;

 private:
  TrafficSecret Derive(const TrafficSecret& secret, std::string_view label, Bytes hash) const;

  Suite suite_;
  crypto::Hash hash_;
  TrafficSecret handshake_secret_;
  TrafficSecret master_secret_;
  TrafficSecret client_handshake_;
  TrafficSecret server_handshake_;
  TrafficSecret client_application_;
  TrafficSecret server_application_;
};

}  // namespace brindlex::tls
