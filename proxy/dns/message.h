#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/ip.h"

// The DNS messages the engine's DNS outbound handles: the queries that applications send through
// the adapter, the answers it makes for them, and the answers of the resolvers it asks.
namespace brindlex::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint8_t kRefused = 5;

struct Query {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;  // lower case, dot-separated, without the final dot
  uint16_t type = 0;
  uint16_t klass = 0;
  ByteVector question;  // as it came, for the answer to repeat
};

// A query of one question. Anything else (an answer, another count of questions, a name that
// runs past the message) is an error.
Result<Query> ParseQuery(Bytes message);

// An answer to `query` with no records and the response code `code`.
ByteVector ErrorAnswer(const Query& query, uint8_t code);

// An answer to `query` holding `addresses` of its type (others are left out), each valid for `ttl`
// seconds. No address gives an empty answer, as for a name without records of that type.
ByteVector AddressAnswer(const Query& query, std::span<const IpAddr> addresses, uint32_t ttl);

// A query for a resolver.
ByteVector MakeQuery(uint16_t id, std::string_view name, uint16_t type);

struct Answer {
  uint16_t id = 0;
  uint8_t code = 0;
  std::vector<IpAddr> addresses;  // of the asked type, in order
  uint32_t ttl = 0;               // the least of theirs
};

// A resolver's answer, compressed names included; records of other types are skipped.
Result<Answer> ParseAnswer(Bytes message, uint16_t type);

}  // namespace brindlex::dns
