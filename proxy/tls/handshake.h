#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/crypto/hash.h"
#include "base/error.h"
#include "proxy/tls/channel.h"
#include "proxy/tls/client_hello.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record.h"

// The client's side of a full TLS 1.3 handshake, without I/O: bytes from the server go in, bytes
// for the server come out. The caller builds the hello and may change it first; the server's
// certificate chain is judged by a check the caller gives.
namespace brindlex::tls {

// Judges the server's chain, leaf first, each certificate in DER. An error ends the handshake
// before anything of the caller's is sent.
using CertificateCheck = std::function<Result<>(std::span<const ByteVector> chain)>;

enum class HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
};

struct HandshakeMessage {
  HandshakeType type;
  ByteVector bytes;  // header included, as the transcript takes it
  Bytes body() const { return Bytes(bytes).subspan(4); }
};

// Cuts handshake messages from the contents of handshake records, however they are split.
class HandshakeReader {
 public:
  void Feed(Bytes in) { Append(held_, in); }
  std::optional<HandshakeMessage> Next();
  bool Empty() const { return held_.empty(); }

 private:
  ByteVector held_;
};

// What the server's hello says.
struct ServerHello {
  uint16_t cipher = 0;
  uint16_t group = 0;
  ByteVector key_share;
  bool retry = false;  // a HelloRetryRequest
};

// Reads a ServerHello body. `session_id` is the hello's, which the server must echo.
Result<ServerHello> ParseServerHello(Bytes body, Bytes session_id);

// The chain of a Certificate body, leaf first.
Result<std::vector<ByteVector>> ParseCertificate(Bytes body);

// The Certificate body inside a CompressedCertificate body (RFC 8879), Brotli being the one
// algorithm offered.
Result<ByteVector> DecompressCertificate(Bytes body);

class ClientHandshake {
 public:
  ClientHandshake(ClientHello hello, CertificateCheck check);

  // The first flight: the hello as it now stands, in one record.
  ByteVector Start();

  // The hello, for a caller that changes it before Start.
  ClientHello& hello() { return hello_; }

  // A refusal of the chain that is `error` lets the handshake finish instead of ending it; the
  // channel is then the caller's to use as that refusal allows, and refused() says why.
  void CompleteDespite(Error error) { complete_despite_ = std::move(error); }
  const std::optional<Error>& refused() const { return refused_; }

  struct Progress {
    ByteVector send;
    bool done = false;
  };
  Result<Progress> Feed(Bytes in);

  // Once done: the channel for application data, the suite and protocol agreed, and bytes of the
  // server that followed its Finished.
  Channel TakeChannel() const;
  Bytes Pending() const { return records_.Pending(); }
  std::optional<Suite> suite() const;
  const std::string& alpn() const { return alpn_; }

 private:
  enum class State { kStart, kServerHello, kExtensions, kCertificate, kVerify, kFinished, kDone };

  Result<> TakeServerHello(const HandshakeMessage& message);
  Result<> TakeEncrypted(const HandshakeMessage& message, ByteVector& send);
  ByteVector TranscriptHash() const;

  ClientHello hello_;
  CertificateCheck check_;
  State state_ = State::kStart;
  RecordReader records_;
  HandshakeReader messages_;
  std::unique_ptr<crypto::Hasher> transcript_;
  std::unique_ptr<KeySchedule> schedule_;
  std::unique_ptr<RecordProtection> sender_;
  std::unique_ptr<RecordProtection> receiver_;
  std::vector<ByteVector> chain_;
  std::string alpn_;
  bool seen_change_cipher_spec_ = false;
  std::optional<Error> complete_despite_;
  std::optional<Error> refused_;
};

}  // namespace brindlex::tls
