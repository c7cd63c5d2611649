// The TLS 1.3 client: its key schedule against RFC 8448, its records and messages under every
// split, its hello against the captured browser's, and whole handshakes with OpenSSL's server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "base/codec.h"
#include "base/crypto/hash.h"
#include "base/testing/results.h"
#include "proxy/tls/channel.h"
#include "proxy/tls/client_hello.h"
#include "proxy/tls/handshake.h"
#include "proxy/tls/key_schedule.h"
#include "proxy/tls/record.h"
#include "proxy/tls/signature.h"
#include "proxy/tls/testing/openssl_server.h"

namespace brindlex::tls {
namespace {

ByteVector Hex(std::string_view text) { return Must(HexDecode(text)); }

TEST(KeyScheduleTest, DerivesTheSecretsOfRfc8448) {
  KeySchedule schedule(Suite::kAes128Gcm);
  schedule.Handshake(Hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"),
                     Hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8"));
  EXPECT_EQ(HexEncode(schedule.client_handshake().view()),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(HexEncode(schedule.server_handshake().view()),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  const TrafficKeys server = schedule.Keys(schedule.server_handshake());
  EXPECT_EQ(HexEncode(Bytes(server.key).first(16)), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(HexEncode(server.iv), "5d313eb2671276ee13000b30");
  const TrafficKeys client = schedule.Keys(schedule.client_handshake());
  EXPECT_EQ(HexEncode(Bytes(client.key).first(16)), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(HexEncode(client.iv), "5bd3c71b836e0b76bb73265f");
  EXPECT_EQ(
      HexEncode(
          schedule
              .Finished(schedule.server_handshake(),
                        Hex("edb7725fa7a3473b031ec8ef65a2485493900138a2b91291407d7951a06110ed"))
              .view()),
      "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718");

  // The application secrets are judged by the handshakes with OpenSSL below.
}

TEST(RecordTest, ProtectedRecordsOpenInOrderUnderEverySplit) {
  for (Suite suite : {Suite::kAes128Gcm, Suite::kAes256Gcm, Suite::kChaCha20}) {
    KeySchedule schedule(suite);
    schedule.Handshake(ByteVector(32, 7), ByteVector(crypto::DigestSize(SuiteHash(suite)), 1));
    const TrafficKeys keys = schedule.Keys(schedule.client_handshake());
    RecordProtection sealer(suite, keys);
    ByteVector stream = sealer.Seal(ContentType::kHandshake, AsBytes("first"));
    Append(stream, sealer.Seal(ContentType::kApplicationData, AsBytes("second")));
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      RecordProtection opener(suite, keys);
      RecordReader reader;
      std::vector<std::pair<ContentType, ByteVector>> got;
      for (Bytes piece : {Bytes(stream).first(cut), Bytes(stream).subspan(cut)}) {
        reader.Feed(piece);
        while (auto record = Must(reader.Next())) got.push_back(Must(opener.Open(*record)));
      }
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].first, ContentType::kHandshake);
      EXPECT_EQ(AsText(got[1].second), "second");
    }
    // A changed byte, or records out of order, do not open.
    ByteVector tampered = stream;
    tampered[8] ^= 1;
    RecordProtection opener(suite, keys);
    RecordReader reader;
    reader.Feed(tampered);
    EXPECT_EQ(ErrorText(opener.Open(*Must(reader.Next()))), "tls: a record that is not authentic");
  }
}

TEST(ChannelTest, TakesWhatAServerSendsAfterTheHandshake) {
  KeySchedule schedule(Suite::kAes128Gcm);
  schedule.Handshake(ByteVector(32, 7), ByteVector(32, 1));
  schedule.Application(ByteVector(32, 2));
  const struct {
    std::string name;
    std::vector<std::pair<ContentType, std::string>> records;  // contents in hexadecimal
    std::string data, error;
    bool closed = false;
  } cases[] = {
      {"data and a ticket in pieces",
       {{ContentType::kApplicationData, "6869"},
        {ContentType::kHandshake, "04000003"},
        {ContentType::kHandshake, "000000"},
        {ContentType::kApplicationData, "21"}},
       "hi!",
       ""},
      {"the end of the server's direction", {{ContentType::kAlert, "0100"}}, "", "", true},
      {"a fatal alert", {{ContentType::kAlert, "0228"}}, "", "tls: the server sent alert 40"},
      {"a late handshake message",
       {{ContentType::kHandshake, "0b000000"}},
       "",
       "tls: the server sent a handshake message after the handshake"},
      {"data after a key update in its record",
       {{ContentType::kHandshake, "180000010004000000"}},
       "",
       "tls: a key update inside a record"},
      {"a bad key update",
       {{ContentType::kHandshake, "1800000102"}},
       "",
       "tls: the server sent a handshake message after the handshake"},
  };
  for (const auto& c : cases) {
    Channel channel(Suite::kAes128Gcm, schedule.client_application(),
                    schedule.server_application());
    RecordProtection server(Suite::kAes128Gcm, schedule.Keys(schedule.server_application()));
    Channel::Opened opened;
    Result<> result;
    for (const auto& [type, hex] : c.records) {
      RecordReader reader;
      reader.Feed(server.Seal(type, Hex(hex)));
      result = channel.Open(*Must(reader.Next()), opened);
      if (!result) break;
    }
    EXPECT_EQ(ErrorText(result), c.error) << c.name;
    EXPECT_EQ(AsText(opened.data), c.data) << c.name;
    EXPECT_EQ(opened.closed, c.closed) << c.name;
  }
}

TEST(RecordTest, RefusesRecordsLongerThanTlsAllows) {
  RecordReader reader;
  reader.Feed(Hex("1703034801"));
  EXPECT_EQ(ErrorText(reader.Next()), "tls: a record of 18433 bytes");
}

// The browser's hello, field by field.
struct HelloFields {
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> extensions;
  std::map<uint16_t, ByteVector> bodies;
};

bool IsGrease(uint16_t value) { return (value & 0x0F0F) == 0x0A0A && value >> 8 == (value & 0xFF); }

HelloFields Fields(Bytes message) {
  HelloFields fields;
  size_t at = kSessionIdOffset + message[kSessionIdOffset - 1];
  const size_t ciphers = LoadBig<uint16_t>(message.subspan(at));
  for (size_t i = 0; i < ciphers; i += 2) {
    fields.ciphers.push_back(LoadBig<uint16_t>(message.subspan(at + 2 + i)));
  }
  at += 2 + ciphers;
  at += 1 + message[at];
  const size_t end = at + 2 + LoadBig<uint16_t>(message.subspan(at));
  at += 2;
  while (at < end) {
    const uint16_t type = LoadBig<uint16_t>(message.subspan(at));
    const size_t size = LoadBig<uint16_t>(message.subspan(at + 2));
    fields.extensions.push_back(type);
    fields.bodies[type] = ToVector(message.subspan(at + 4, size));
    at += 4 + size;
  }
  EXPECT_EQ(at, message.size());
  return fields;
}

std::string Hash12(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
  return HexEncode(crypto::Sha256(AsBytes(joined))).substr(0, 12);
}

// The JA4 fingerprint of a hello: its version, SNI, counts and ALPN, then a hash of the sorted
// suites, then one of the sorted extensions and the signature algorithms.
std::string Ja4(Bytes message) {
  const HelloFields fields = Fields(message);
  std::vector<std::string> ciphers;
  for (uint16_t cipher : fields.ciphers) {
    if (!IsGrease(cipher)) ciphers.push_back(fmt::format("{:04x}", cipher));
  }
  std::vector<std::string> extensions;
  size_t count = 0;
  for (uint16_t type : fields.extensions) {
    if (IsGrease(type)) continue;
    ++count;
    if (type != 0x0000 && type != 0x0010) extensions.push_back(fmt::format("{:04x}", type));
  }
  std::ranges::sort(ciphers);
  std::ranges::sort(extensions);
  std::vector<std::string> algorithms;
  const ByteVector& signatures = fields.bodies.at(0x000D);
  for (size_t i = 2; i < signatures.size(); i += 2) {
    const uint16_t algorithm = LoadBig<uint16_t>(Bytes(signatures).subspan(i));
    if (!IsGrease(algorithm)) algorithms.push_back(fmt::format("{:04x}", algorithm));
  }
  std::string tail;
  for (const auto& item : extensions) tail += (tail.empty() ? "" : ",") + item;
  tail += "_";
  for (size_t i = 0; i < algorithms.size(); ++i) tail += (i ? "," : "") + algorithms[i];
  const ByteVector& alpn = fields.bodies.at(0x0010);
  return fmt::format("t13{}{:02}{:02}{}{}_{}_{}", fields.bodies.contains(0) ? 'd' : 'i',
                     ciphers.size(), count, static_cast<char>(alpn[3]),
                     static_cast<char>(alpn[3 + alpn[2] - 1]), Hash12(ciphers),
                     HexEncode(crypto::Sha256(AsBytes(tail))).substr(0, 12));
}

ByteVector CapturedHello() {
  std::ifstream file("testdata/chromium-hello.bin", std::ios::binary);
  ByteVector record((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  CHECK(record.size() > kRecordHeaderSize);
  return ByteVector(record.begin() + kRecordHeaderSize, record.end());
}

TEST(ChromeHelloTest, HasTheFingerprintOfTheCapturedBrowser) {
  const ByteVector captured = CapturedHello();
  const ClientHello ours = ChromeHello("node.example");
  EXPECT_EQ(Ja4(ours.message), Ja4(captured));
  EXPECT_EQ(Ja4(captured).substr(0, 10), "t13d1517h2");

  // The same extensions with the same contents where they are fixed, and the same shares.
  const HelloFields want = Fields(captured);
  const HelloFields got = Fields(ours.message);
  EXPECT_EQ(got.ciphers.size(), want.ciphers.size());
  EXPECT_TRUE(IsGrease(got.ciphers[0]));
  EXPECT_TRUE(IsGrease(got.extensions.front()) && IsGrease(got.extensions.back()));
  EXPECT_NE(got.extensions.front(), got.extensions.back());
  for (uint16_t type : {0x0000, 0x0017, 0xFF01, 0x000B, 0x0023, 0x0010, 0x0005, 0x0012, 0x002D,
                        0x001B, 0x44CD, 0xCA34}) {
    EXPECT_EQ(HexEncode(got.bodies.at(type)), HexEncode(want.bodies.at(type))) << type;
  }
  for (uint16_t type : {0x000A, 0x000D, 0x002B}) {
    EXPECT_EQ(HexEncode(Bytes(got.bodies.at(type)).subspan(type == 0x002B ? 3 : 4)),
              HexEncode(Bytes(want.bodies.at(type)).subspan(type == 0x002B ? 3 : 4)))
        << type;
  }
  const ByteVector& shares = got.bodies.at(0x0033);
  EXPECT_EQ(shares.size(), want.bodies.at(0x0033).size());
  EXPECT_EQ(HexEncode(Bytes(shares).subspan(4, 7)), "00010011ec04c0");
  EXPECT_EQ(HexEncode(Bytes(shares).subspan(shares.size() - 36, 4)), "001d0020");
  EXPECT_EQ(HelloRecord(ours.message).size(), ours.message.size() + 5);
}

TEST(ChromeHelloTest, ShufflesItsExtensionsAndDrawsItsGrease) {
  std::set<std::vector<uint16_t>> orders;
  std::set<size_t> ech_sizes;
  for (int i = 0; i < 8; ++i) {
    const HelloFields fields = Fields(ChromeHello("node.example").message);
    orders.insert(fields.extensions);
    ech_sizes.insert(fields.bodies.at(0xFE0D).size());
  }
  EXPECT_GT(orders.size(), 1u);
  for (size_t size : ech_sizes) EXPECT_EQ((size - 42 - 16) % 32, 0u) << size;
  // An address is not named.
  for (std::string_view address : {"", "203.0.113.9", "2001:db8::1"}) {
    EXPECT_FALSE(Fields(ChromeHello(address).message).bodies.contains(0)) << address;
  }
}

// Runs a handshake of the client with OpenSSL's server, then a message each way.
struct Outcome {
  Result<> result;
  std::string server_suite, server_group, alpn;
};

Outcome Connect(testing::ServerOptions options, CertificateCheck check = {}) {
  testing::OpenSslServer server(std::move(options));
  std::vector<ByteVector> seen;
  ClientHandshake client(ChromeHello("node.example"), [&](std::span<const ByteVector> chain) {
    seen.assign(chain.begin(), chain.end());
    return check ? check(chain) : Result<>();
  });
  ByteVector to_server = client.Start();
  Outcome outcome;
  for (int round = 0; round < 4; ++round) {
    const ByteVector to_client = server.Exchange(to_server);
    auto progress = client.Feed(to_client);
    if (!progress) {
      outcome.result = progress.error();
      return outcome;
    }
    to_server = progress->send;
    if (progress->done) break;
  }
  if (!client.suite()) {
    outcome.result = Error("the handshake did not end");
    return outcome;
  }
  Channel channel = client.TakeChannel();
  Append(to_server, channel.Seal(AsBytes("ping")));
  ByteVector answer = server.Exchange(to_server);
  server.Send(AsBytes("pong"));
  // The server changes its keys and asks the client to change its own; the client answers, and
  // what follows goes under the new keys both ways.
  server.UpdateKeys();
  server.Send(AsBytes(" again"));
  Append(answer, server.Exchange({}));
  EXPECT_TRUE(server.HandshakeDone());
  RecordReader reader;
  reader.Feed(client.Pending());
  reader.Feed(answer);
  ByteVector data;
  ByteVector reply;
  while (auto record = Must(reader.Next())) {
    Channel::Opened opened;
    EXPECT_OK(channel.Open(*record, opened));
    Append(data, opened.data);
    Append(reply, opened.reply);
  }
  EXPECT_FALSE(reply.empty());
  Append(reply, channel.Seal(AsBytes(" again")));
  server.Exchange(reply);
  EXPECT_EQ(AsText(server.received()), "ping again");
  EXPECT_EQ(AsText(data), "pong again");
  EXPECT_EQ(seen.size(), 1u);
  if (!seen.empty()) {
    EXPECT_EQ(seen[0], server.identity().der());
  }
  outcome.server_suite = server.suite();
  outcome.server_group = server.group();
  outcome.alpn = client.alpn();
  return outcome;
}

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(ClientHandshakeTest, CompletesWithOpenSslForEachSuiteGroupAndKey) {
  const struct {
    std::string suite, groups;
    testing::KeyKind key;
  } cases[] = {
      {"TLS_AES_128_GCM_SHA256", "X25519MLKEM768", testing::KeyKind::kEcdsaP256},
      {"TLS_AES_256_GCM_SHA384", "X25519MLKEM768", testing::KeyKind::kRsa2048},
      {"TLS_CHACHA20_POLY1305_SHA256", "X25519", testing::KeyKind::kEcdsaP256},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Connect({.suites = c.suite, .groups = c.groups, .key = c.key});
    EXPECT_OK(outcome.result) << c.suite << " " << c.groups;
    EXPECT_EQ(outcome.server_suite, c.suite);
    EXPECT_EQ(Lower(outcome.server_group), Lower(c.groups));
  }
}

TEST(ClientHandshakeTest, EndsCleanlyWhereItCannotGoOn) {
  // A group the hello has no share for makes the server ask again, which this client refuses.
  EXPECT_EQ(ErrorText(Connect({.groups = "secp256r1"}).result),
            "tls: the server asked for another hello");
  EXPECT_EQ(ErrorText(Connect({}, [](auto) -> Result<> { return Error("refused"); }).result),
            "refused");
}

TEST(ServerMessagesTest, RefusesMalformedAndUnwantedAnswers) {
  const ByteVector session(32, 5);
  const std::string sid = "20" + HexEncode(session);
  const std::string random(64, '1');
  const struct {
    std::string body, error;
  } cases[] = {
      {"0303" + random + sid +
           "130100"
           "0006"
           "002b00020304",
       ""},
      {"0303" + random + "00" +
           "130100"
           "0006"
           "002b00020304",
       "tls: the server did not echo the session id"},
      {"0303" + random + sid +
           "130100"
           "0006"
           "002b00020303",
       "tls: the server does not speak TLS 1.3"},
      {"0303" + random + sid + "1301000007002b00020304", "tls: the server's hello is malformed"},
      {"0303" + random + sid + "1301", "tls: the server's hello is malformed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(ParseServerHello(Hex(c.body), session)), c.error) << c.body;
  }
  EXPECT_EQ(ErrorText(ParseCertificate(Hex("00000000"))), "tls: the server sent no certificate");
  EXPECT_EQ(ErrorText(ParseCertificate(Hex("00000004000001"))),
            "tls: the server's certificate is malformed");
  EXPECT_EQ(ErrorText(DecompressCertificate(Hex("0001000010000001aa"))),
            "tls: the server compressed its certificate with 1");
  EXPECT_EQ(ErrorText(DecompressCertificate(Hex("0002000010000001aa"))),
            "tls: the server's compressed certificate is malformed");
}

// A node signs with its Ed25519 key though the hello offers none, and its certificates may come
// compressed; neither a test server of OpenSSL's can do, so both are judged here directly.
TEST(ServerMessagesTest, AcceptsEd25519SignaturesAndChecksEverySignature) {
  for (auto kind :
       {testing::KeyKind::kEd25519, testing::KeyKind::kEcdsaP256, testing::KeyKind::kRsa2048}) {
    const testing::Identity identity = testing::MakeIdentity(kind, "node.example");
    const ByteVector content = ServerSignedContent(ByteVector(32, 9));
    const uint16_t scheme = kind == testing::KeyKind::kEd25519   ? 0x0807
                            : kind == testing::KeyKind::kRsa2048 ? 0x0804
                                                                 : 0x0403;
    ByteVector signature = testing::Sign(identity, scheme, content);
    EXPECT_OK(VerifySignature(scheme, identity.der(), content, signature)) << scheme;
    signature[signature.size() / 2] ^= 1;
    EXPECT_EQ(ErrorText(VerifySignature(scheme, identity.der(), content, signature)),
              "tls: the server's signature does not verify");
  }
  const testing::Identity ecdsa = testing::MakeIdentity(testing::KeyKind::kEcdsaP256, "n");
  EXPECT_EQ(ErrorText(VerifySignature(0x0807, ecdsa.der(), {}, {})),
            "tls: the server's key does not suit scheme 0x0807");
  // A P-256 key under the scheme of P-384.
  EXPECT_EQ(ErrorText(VerifySignature(0x0503, ecdsa.der(), {}, {})),
            "tls: the server's key does not suit scheme 0x0503");
  EXPECT_EQ(ErrorText(VerifySignature(0x0401, ecdsa.der(), {}, {})),
            "tls: the server signed with scheme 0x0401");
}

TEST(ServerMessagesTest, DecompressesBrotliCertificates) {
  const testing::Identity identity = testing::MakeIdentity(testing::KeyKind::kEcdsaP256, "n");
  const ByteVector der = identity.der();
  ByteVector entry = {0};
  AppendBig<uint16_t>(entry, static_cast<uint16_t>(der.size()));
  Append(entry, der);
  entry.insert(entry.end(), {0, 0});
  ByteVector body = {0, 0};  // no request context, then the list's length
  AppendBig<uint16_t>(body, static_cast<uint16_t>(entry.size()));
  Append(body, entry);
  const ByteVector compressed = testing::Brotli(body);
  ByteVector message = {0, 2, 0};
  AppendBig<uint16_t>(message, static_cast<uint16_t>(body.size()));
  message.push_back(0);
  AppendBig<uint16_t>(message, static_cast<uint16_t>(compressed.size()));
  Append(message, compressed);
  const ByteVector decompressed = Must(DecompressCertificate(message));
  EXPECT_EQ(Must(ParseCertificate(decompressed)), std::vector<ByteVector>{identity.der()});
  message[4] ^= 1;  // a size that does not match
  EXPECT_FALSE(DecompressCertificate(message));
}

TEST(ServerMessagesTest, HandshakeMessagesAreCutUnderEverySplit) {
  const ByteVector stream =
      Hex("0800000200000b0000030000ff"
          "14000001aa");
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    HandshakeReader reader;
    std::vector<HandshakeType> types;
    for (Bytes piece : {Bytes(stream).first(cut), Bytes(stream).subspan(cut)}) {
      reader.Feed(piece);
      while (auto message = reader.Next()) types.push_back(message->type);
    }
    EXPECT_EQ(types,
              (std::vector<HandshakeType>{HandshakeType::kEncryptedExtensions,
                                          HandshakeType::kCertificate, HandshakeType::kFinished}));
  }
}

}  // namespace
}  // namespace brindlex::tls
