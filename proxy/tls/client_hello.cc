#include "proxy/tls/client_hello.h"

#include <algorithm>
#include <vector>

#include "base/codec.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/random.h"

namespace brindlex::tls {
namespace {

struct Extension {
  uint16_t type;
  ByteVector body;
};

void AppendLengthPrefixed16(ByteVector& out, Bytes body) {
  AppendBig<uint16_t>(out, static_cast<uint16_t>(body.size()));
  Append(out, body);
}

ByteVector List16(std::initializer_list<uint16_t> values) {
  ByteVector out;
  for (uint16_t value : values) AppendBig<uint16_t>(out, value);
  return out;
}

// The trust anchor identifiers the browser names, as it sends them.
ByteVector TrustAnchors() {
  static const ByteVector anchors = [] {
    auto decoded = HexDecode(
        "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582"
        "df1302130582df13021408839a648c9b2d010708839a648c9b2d010808839a648c9b2d010908839a"
        "648c9b2d010a08839a648c9b2d010b08839a648c9b2d010c08839a648c9b2d010d08839a648c9b2d"
        "011208839a648c9b2d011304d679090104d679090404d679090504d679090604d679090704d67909"
        "0804d679090a04d679090b04d679090c04d679090d04d679090f");
    CHECK(decoded.has_value());
    return *decoded;
  }();
  return anchors;
}

// GREASE values (RFC 8701) are 0x?A?A.
uint16_t Grease(const Choose& choose) {
  const auto index = static_cast<uint16_t>(choose(16));
  return static_cast<uint16_t>(0x0A0A + 0x1010 * index);
}

}  // namespace

uint64_t DefaultChoose(uint64_t bound) { return RandomBelow(bound); }

ClientHello ChromeHello(std::string_view server_name, const Choose& choose) {
  ClientHello hello;
  hello.keys.x25519 = crypto::NewX25519Key();
  hello.keys.hybrid_x25519 = crypto::NewX25519Key();

  const uint16_t cipher_grease = Grease(choose);
  const uint16_t group_grease = Grease(choose);
  const uint16_t version_grease = Grease(choose);
  const uint16_t first_grease = Grease(choose);
  uint16_t last_grease = Grease(choose);
  if (last_grease == first_grease) last_grease ^= 0x1010;

  std::vector<Extension> shuffled;
  // An address is never a name the browser indicates.
  if (!server_name.empty() && !IpAddr::Parse(server_name)) {
    ByteVector name = {0};
    AppendLengthPrefixed16(name, AsBytes(server_name));
    ByteVector body;
    AppendLengthPrefixed16(body, name);
    shuffled.push_back({0x0000, body});
  }
  shuffled.push_back({0x0017, {}});   // extended master secret
  shuffled.push_back({0xFF01, {0}});  // renegotiation info
  {
    ByteVector body;
    AppendLengthPrefixed16(
        body, List16({group_grease, kGroupX25519MlKem768, kGroupX25519, 0x0017, 0x0018}));
    shuffled.push_back({0x000A, body});  // supported groups
  }
  shuffled.push_back({0x000B, {1, 0}});  // point formats: uncompressed
  shuffled.push_back({0x0023, {}});      // session ticket, never used
  {
    ByteVector protocols = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    ByteVector body;
    AppendLengthPrefixed16(body, protocols);
    shuffled.push_back({0x0010, body});  // ALPN
  }
  shuffled.push_back({0x0005, {1, 0, 0, 0, 0}});  // OCSP stapling
  {
    ByteVector body;
    AppendLengthPrefixed16(body, List16({group_grease, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804,
                                         0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
    shuffled.push_back({0x000D, body});  // signature algorithms
  }
  shuffled.push_back({0x0012, {}});  // certificate timestamps
  {
    ByteVector shares;
    AppendBig<uint16_t>(shares, group_grease);
    AppendLengthPrefixed16(shares, ByteVector{0});
    ByteVector hybrid = hello.keys.ml_kem.EncapsulationKey();
    Append(hybrid, crypto::X25519PublicKey(hello.keys.hybrid_x25519));
    AppendBig<uint16_t>(shares, kGroupX25519MlKem768);
    AppendLengthPrefixed16(shares, hybrid);
    AppendBig<uint16_t>(shares, kGroupX25519);
    AppendLengthPrefixed16(shares, crypto::X25519PublicKey(hello.keys.x25519));
    ByteVector body;
    AppendLengthPrefixed16(body, shares);
    shuffled.push_back({0x0033, body});  // key shares
  }
  shuffled.push_back({0x002D, {1, 1}});  // PSK modes: with key exchange
  {
    ByteVector body = {6};
    Append(body, List16({version_grease, 0x0304, 0x0303}));
    shuffled.push_back({0x002B, body});  // supported versions
  }
  shuffled.push_back({0x001B, {2, 0, 2}});  // compressed certificates: Brotli
  {
    ByteVector body;
    AppendLengthPrefixed16(body, ByteVector{2, 'h', '2'});
    shuffled.push_back({0x44CD, body});  // application settings
  }
  {
    // A GREASE encrypted hello: a cipher suite, a config id, an encapsulated key and a payload
    // of the sizes the browser draws from.
    ByteVector body = {0, 0, 1, 0, 1};
    ByteVector config_id(1);
    RandomBytes(config_id);
    Append(body, config_id);
    ByteVector enc(32);
    RandomBytes(enc);
    AppendLengthPrefixed16(body, enc);
    ByteVector payload(32 * (4 + choose(4)) + 16);
    RandomBytes(payload);
    AppendLengthPrefixed16(body, payload);
    shuffled.push_back({0xFE0D, body});
  }
  shuffled.push_back({0xCA34, TrustAnchors()});  // trust anchor identifiers
  for (size_t i = shuffled.size(); i > 1; --i) {
    std::swap(shuffled[i - 1], shuffled[choose(i)]);
  }

  ByteVector extensions;
  auto add = [&](const Extension& extension) {
    AppendBig<uint16_t>(extensions, extension.type);
    AppendLengthPrefixed16(extensions, extension.body);
  };
  add({first_grease, {}});
  for (const Extension& extension : shuffled) add(extension);
  add({last_grease, {0}});

  ByteVector body = {0x03, 0x03};
  ByteVector random(32);
  RandomBytes(random);
  Append(body, random);
  ByteVector session_id(32);
  RandomBytes(session_id);
  body.push_back(32);
  Append(body, session_id);
  AppendLengthPrefixed16(
      body, List16({cipher_grease, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
                    0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035}));
  body.push_back(1);  // compression methods: null only
  body.push_back(0);
  AppendLengthPrefixed16(body, extensions);

  hello.message = {1};
  CHECK(body.size() < (1 << 24));
  hello.message.push_back(static_cast<uint8_t>(body.size() >> 16));
  AppendBig<uint16_t>(hello.message, static_cast<uint16_t>(body.size()));
  Append(hello.message, body);
  return hello;
}

ByteVector HelloRecord(Bytes message) {
  ByteVector record = {22, 0x03, 0x01};
  AppendLengthPrefixed16(record, message);
  return record;
}

}  // namespace brindlex::tls
