#include "proxy/dns/message.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/text.h"

namespace brindlex::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kResponse = 0x8000;
constexpr uint16_t kRecursionDesired = 0x0100;
constexpr uint16_t kRecursionAvailable = 0x0080;
constexpr uint16_t kClassIn = 1;
constexpr size_t kMaxName = 255;

Error Malformed() { return Error("dns: a malformed message"); }

// Reads the name at `at`, following compression pointers that point backwards only, so that a
// message cannot make it loop. Gives the name and the offset after it where it began.
Result<std::pair<std::string, size_t>> ReadName(Bytes message, size_t at) {
  std::string name;
  size_t end = 0;
  size_t limit = at;  // a pointer must point before the label that holds it
  bool jumped = false;
  while (true) {
    if (at >= message.size()) return Malformed();
    const uint8_t length = message[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 1 >= message.size()) return Malformed();
      const size_t target = (length & 0x3F) << 8 | message[at + 1];
      if (!jumped) end = at + 2;
      if (target >= limit) return Malformed();
      jumped = true;
      limit = target;
      at = target;
      continue;
    }
    if ((length & 0xC0) != 0) return Malformed();
    if (length == 0) {
      if (!jumped) end = at + 1;
      break;
    }
    if (at + 1 + length > message.size()) return Malformed();
    if (!name.empty()) name += '.';
    for (uint8_t c : message.subspan(at + 1, length)) {
      // A dot inside a label could not be told from the end of one.
      if (c == '.') return Malformed();
      name += static_cast<char>(std::tolower(c));
    }
    if (name.size() > kMaxName) return Malformed();
    at += 1 + length;
  }
  return std::pair{std::move(name), end};
}

void AppendName(ByteVector& out, std::string_view name) {
  if (!name.empty()) {
    for (std::string_view label : Split(name, ".")) {
      CHECK(!label.empty() && label.size() < 64);
      out.push_back(static_cast<uint8_t>(label.size()));
      Append(out, AsBytes(label));
    }
  }
  out.push_back(0);
}

ByteVector Header(const Query& query, uint8_t code, uint16_t answers) {
  ByteVector out;
  AppendBig<uint16_t>(out, query.id);
  const uint16_t flags = kResponse | (query.flags & 0x7800) | (query.flags & kRecursionDesired) |
                         kRecursionAvailable | code;
  AppendBig<uint16_t>(out, flags);
  AppendBig<uint16_t>(out, 1);
  AppendBig<uint16_t>(out, answers);
  AppendBig<uint16_t>(out, 0);
  AppendBig<uint16_t>(out, 0);
  Append(out, query.question);
  return out;
}

}  // namespace

Result<Query> ParseQuery(Bytes message) {
  if (message.size() < kHeaderSize) return Malformed();
  Query query;
  query.id = LoadBig<uint16_t>(message);
  query.flags = LoadBig<uint16_t>(message.subspan(2));
  if ((query.flags & kResponse) != 0 || LoadBig<uint16_t>(message.subspan(4)) != 1) {
    return Error("dns: not a query of one question");
  }
  ASSIGN_OR_RETURN(auto name, ReadName(message, kHeaderSize));
  const size_t at = name.second;
  if (at + 4 > message.size()) return Malformed();
  query.name = std::move(name.first);
  query.type = LoadBig<uint16_t>(message.subspan(at));
  query.klass = LoadBig<uint16_t>(message.subspan(at + 2));
  // The question is repeated as the client wrote it, with its name spelled out.
  AppendName(query.question, query.name);
  Append(query.question, message.subspan(at, 4));
  return query;
}

ByteVector ErrorAnswer(const Query& query, uint8_t code) { return Header(query, code & 0x0F, 0); }

ByteVector AddressAnswer(const Query& query, std::span<const IpAddr> addresses, uint32_t ttl) {
  std::vector<IpAddr> fitting;
  for (const IpAddr& addr : addresses) {
    const IpAddr plain = addr.Unmap();
    if ((query.type == kTypeA && plain.Is4()) || (query.type == kTypeAAAA && plain.Is6())) {
      fitting.push_back(plain);
    }
  }
  ByteVector out = Header(query, 0, static_cast<uint16_t>(fitting.size()));
  for (const IpAddr& addr : fitting) {
    AppendBig<uint16_t>(out, 0xC000 | kHeaderSize);  // the name of the question
    AppendBig<uint16_t>(out, query.type);
    AppendBig<uint16_t>(out, kClassIn);
    AppendBig<uint32_t>(out, ttl);
    AppendBig<uint16_t>(out, static_cast<uint16_t>(addr.bytes().size()));
    Append(out, addr.bytes());
  }
  return out;
}

ByteVector MakeQuery(uint16_t id, std::string_view name, uint16_t type) {
  ByteVector out;
  AppendBig<uint16_t>(out, id);
  AppendBig<uint16_t>(out, kRecursionDesired);
  AppendBig<uint16_t>(out, 1);
  out.resize(kHeaderSize, 0);
  AppendName(out, name);
  AppendBig<uint16_t>(out, type);
  AppendBig<uint16_t>(out, kClassIn);
  return out;
}

Result<Answer> ParseAnswer(Bytes message, uint16_t type) {
  if (message.size() < kHeaderSize) return Malformed();
  Answer answer;
  answer.id = LoadBig<uint16_t>(message);
  const uint16_t flags = LoadBig<uint16_t>(message.subspan(2));
  if ((flags & kResponse) == 0) return Error("dns: not an answer");
  answer.code = flags & 0x0F;
  const size_t questions = LoadBig<uint16_t>(message.subspan(4));
  const size_t records = LoadBig<uint16_t>(message.subspan(6));
  size_t at = kHeaderSize;
  for (size_t i = 0; i < questions; ++i) {
    ASSIGN_OR_RETURN(const auto name, ReadName(message, at));
    at = name.second + 4;
    if (at > message.size()) return Malformed();
  }
  answer.ttl = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < records; ++i) {
    ASSIGN_OR_RETURN(const auto name, ReadName(message, at));
    at = name.second;
    if (at + 10 > message.size()) return Malformed();
    const uint16_t record_type = LoadBig<uint16_t>(message.subspan(at));
    const uint32_t ttl = LoadBig<uint32_t>(message.subspan(at + 4));
    const size_t size = LoadBig<uint16_t>(message.subspan(at + 8));
    at += 10;
    if (at + size > message.size()) return Malformed();
    if (record_type == type && (size == 4 || size == 16)) {
      if ((type == kTypeA) != (size == 4)) return Malformed();
      answer.addresses.push_back(IpAddr::FromBytes(message.subspan(at, size)));
      answer.ttl = std::min(answer.ttl, ttl);
    }
    at += size;
  }
  if (answer.addresses.empty()) answer.ttl = 0;
  return answer;
}

}  // namespace brindlex::dns
