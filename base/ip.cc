/*
 * Parses, formats and compares IP addresses, address-port pairs and prefixes. Parse4 and Parse6
 * turn text into 4 or 16 bytes in network order, and IpAddr stores them with their count, which
 * tells the family. AddrPort and Prefix build on IpAddr::Parse, and the loopback and private
 * checks build on Prefix::Contains. Bad text gives an error from the Parse functions and a panic
 * from the MustParse ones, while FromBytes and the Prefix constructor answer bad values with an
 * invalid object.
 */
#include "base/ip.h"

#include <algorithm>
#include <ostream>

#include "base/text.h"

namespace brindlex {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr size_t kSize6 = 16;

template <typename T>
T Constant(Result<T> parsed) {
  if (!parsed) Panic(parsed.error().text());
  return *std::move(parsed);
}

// Leading zeros are refused, since other parsers take them for octal.
std::optional<uint8_t> ParseDecimalByte(std::string_view text) {
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return ParseInt<uint8_t>(text);
}

std::optional<ByteVector> Parse4(std::string_view text) {
  ByteVector bytes;
  for (const std::string_view field : Split(text, ".")) {
    const std::optional<uint8_t> byte = ParseDecimalByte(field);
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  if (bytes.size() != 4) return std::nullopt;
  return bytes;
}

// The groups on one side of a "::". Those that end the address may end in dotted form.
std::optional<ByteVector> ParseGroups(std::string_view text, bool ends_address) {
  ByteVector bytes;
  // An empty side is valid and adds no bytes, which lets "::" and "::1" through.
  if (text.empty()) return bytes;
  const std::vector<std::string_view> groups = Split(text, ":");
  // Iterates by reference because the check for the last group compares addresses, not texts.
  for (const std::string_view& group : groups) {
    // The length is checked as well as the value, since "00001" fits in 16 bits but has too many
    // digits.
    if (const auto value = ParseInt<uint16_t>(group, 16); value && group.size() <= 4) {
      AppendBig(bytes, *value);
    } else if (const auto dotted = Parse4(group);
               dotted && ends_address && &group == &groups.back()) {
      Append(bytes, *dotted);
    } else {
      return std::nullopt;
    }
  }
  return bytes;
}

std::optional<ByteVector> Parse6(std::string_view text) {
  const auto halves = Cut(text, "::");
  if (!halves) {
    std::optional<ByteVector> bytes = ParseGroups(text, /*ends_address=*/true);
    if (!bytes || bytes->size() != kSize6) return std::nullopt;
    return bytes;
  }
  std::optional<ByteVector> head = ParseGroups(halves->first, /*ends_address=*/false);
  const std::optional<ByteVector> tail = ParseGroups(halves->second, /*ends_address=*/true);
  // The "::" has to stand for at least one group, so "1:2:3:4:5:6:7::8", whose sides already make
  // 16 bytes, is refused.
  if (!head || !tail || head->size() + tail->size() >= kSize6) return std::nullopt;
  head->resize(kSize6 - tail->size());
  Append(*head, *tail);
  return head;
}

// Finds the longest run of zero groups and writes it as "::". For 2001:db8:0:0:1:0:0:1 the run has
// length 2 and ends at index 4, so groups 0 to 1 and 4 to 7 are joined around it.
std::string Format6(Bytes bytes) {
  std::vector<std::string> groups;
  size_t zeros = 0;
  size_t longest = 0;
  size_t longest_end = 0;
  for (size_t i = 0; i < kSize6; i += 2) {
    const auto group = LoadBig<uint16_t>(bytes.subspan(i));
    groups.push_back(fmt::format("{:x}", group));
    zeros = group == 0 ? zeros + 1 : 0;
    // A strict comparison, so the first of two equally long runs is the one shortened.
    if (zeros > longest) {
      longest = zeros;
      longest_end = groups.size();
    }
  }
  // A lone zero group is written as "0".
  if (longest < 2) return Join(groups, ":");
  const std::span all(groups);
  return Join(all.first(longest_end - longest), ":") + "::" + Join(all.subspan(longest_end), ":");
}

bool SameLeadingBits(Bytes a, Bytes b, int bits) {
  const auto whole = static_cast<size_t>(bits / 8);
  if (!std::ranges::equal(a.first(whole), b.first(whole))) return false;
  // The first test also keeps a full-length prefix from reading one byte past the end.
  return bits % 8 == 0 || (a[whole] ^ b[whole]) >> (8 - bits % 8) == 0;
}

bool IsIn(const IpAddr& addr, std::initializer_list<std::string_view> prefixes) {
  // Contains refuses zoned addresses and mapped ones in IPv4 prefixes, so both are reduced to the
  // plain address first.
  const IpAddr plain = addr.Unmap().WithZone("");
  return std::ranges::any_of(
      prefixes, [&](std::string_view prefix) { return Prefix::MustParse(prefix).Contains(plain); });
}

}  // namespace

IpAddr IpAddr::FromBytes(Bytes bytes) {
  IpAddr addr;
  if (bytes.size() == 4 || bytes.size() == kSize6) {
    addr.size_ = static_cast<uint8_t>(bytes.size());
    // For IPv4 the last 12 bytes stay zero, which the defaulted comparison relies on, as it
    // compares the whole array.
    std::ranges::copy(bytes, addr.bytes_.begin());
  }
  return addr;
}

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return FromBytes(std::array{a, b, c, d});
}

Result<IpAddr> IpAddr::Parse(std::string_view text) {
  if (const auto bytes = Parse4(text)) return FromBytes(*bytes);
  const auto zoned = Cut(text, "%");
  const auto bytes = Parse6(zoned ? zoned->first : text);
  if (!bytes || (zoned && zoned->second.empty())) {
    return Errorf("invalid IP address {}", Quote(text));
  }
  return FromBytes(*bytes).WithZone(zoned ? std::string(zoned->second) : "");
}

IpAddr IpAddr::MustParse(std::string_view text) { return Constant(Parse(text)); }

bool IpAddr::Is4In6() const {
  return Is6() && std::ranges::equal(bytes().first(kMappedPrefix.size()), kMappedPrefix);
}

bool IpAddr::IsUnspecified() const { return *this == Unspecified4() || *this == Unspecified6(); }
bool IpAddr::IsLoopback() const { return IsIn(*this, {"127.0.0.0/8", "::1/128"}); }

bool IpAddr::IsPrivate() const {
  return IsIn(*this, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"});
}

IpAddr IpAddr::Unmap() const { return Is4In6() ? FromBytes(bytes().last(4)) : *this; }

IpAddr IpAddr::WithZone(std::string zone) const {
  IpAddr zoned = *this;
  if (Is6()) zoned.zone_ = std::move(zone);
  return zoned;
}

std::array<uint8_t, 16> IpAddr::As16() const {
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> mapped{};
  // The inner copy returns the position after the prefix, so the IPv4 bytes land at 12 to 15.
  std::ranges::copy(bytes(), std::ranges::copy(kMappedPrefix, mapped.begin()).out);
  return mapped;
}

std::string IpAddr::String() const {
  if (!IsValid()) return "invalid IP";
  if (Is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  const std::string text = Is4In6() ? "::ffff:" + Unmap().String() : Format6(bytes_);
  return zone_.empty() ? text : text + '%' + zone_;
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  if (const Result<HostPort> halves = SplitHostPort(text)) {
    const Result<IpAddr> addr = IpAddr::Parse(halves->host);
    const std::optional<uint16_t> port = ParseInt<uint16_t>(halves->port);
    if (addr && port && addr->Is6() == text.starts_with('[')) return AddrPort{*addr, *port};
  }
  return Errorf("invalid ip:port {}", Quote(text));
}

AddrPort AddrPort::MustParse(std::string_view text) { return Constant(Parse(text)); }

std::string AddrPort::String() const {
  return IsValid() ? JoinHostPort(addr.String(), port) : "invalid AddrPort";
}

Prefix::Prefix(const IpAddr& addr, int bits) : addr_(addr.WithZone("")) {
  // Otherwise bits_ keeps its initial -1, which marks the prefix invalid.
  if (addr.IsValid() && bits >= 0 && bits <= addr.BitLen()) bits_ = bits;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  if (const auto halves = Cut(text, "/")) {
    const Result<IpAddr> addr = IpAddr::Parse(halves->first);
    const std::optional<uint8_t> bits = ParseDecimalByte(halves->second);
    if (addr && addr->zone().empty() && bits && *bits <= addr->BitLen())
      return Prefix(*addr, *bits);
  }
  return Errorf("invalid prefix {}", Quote(text));
}

Prefix Prefix::MustParse(std::string_view text) { return Constant(Parse(text)); }

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  ByteVector bytes = ToVector(addr_.bytes());
  int remaining = bits_;
  for (uint8_t& byte : bytes) {
    byte &= static_cast<uint8_t>(0xFF00 >> std::clamp(remaining, 0, 8));
    remaining -= 8;
  }
  return {IpAddr::FromBytes(bytes), bits_};
}

bool Prefix::Contains(const IpAddr& addr) const {
  // Equal lengths also guarantee SameLeadingBits enough bytes on both sides.
  return IsValid() && addr.BitLen() == addr_.BitLen() && addr.zone().empty() &&
         SameLeadingBits(addr_.bytes(), addr.bytes(), bits_);
}

bool Prefix::Overlaps(const Prefix& other) const {
  // Two prefixes are either disjoint or one lies within the other, so testing both addresses is
  // enough, host bits or not.
  return IsValid() && other.IsValid() && (Contains(other.addr_) || other.Contains(addr_));
}

std::string Prefix::String() const {
  return IsValid() ? fmt::format("{}/{}", addr_, bits_) : "invalid Prefix";
}

std::string JoinHostPort(std::string_view host, int port) {
  return Contains(host, ":") ? fmt::format("[{}]:{}", host, port)
                             : fmt::format("{}:{}", host, port);
}

Result<HostPort> SplitHostPort(std::string_view text) {
  const auto invalid = [text](std::string_view why) { return Errorf("address {}: {}", text, why); };

  const bool bracketed = text.starts_with('[');
  // "[::1]:53" is cut into "::1" and "53". Without brackets the first colon cuts, so "::1:53"
  // leaves ":1:53" as the port and is refused below.
  const auto halves = bracketed ? Cut(text.substr(1), "]:") : Cut(text, ":");
  if (!halves) return invalid("missing port in address");
  const auto [host, port] = *halves;
  if (Contains(port, ":")) return invalid("too many colons in address");
  for (const std::string_view half : {host, port}) {
    if (Contains(half, "[") || Contains(half, "]")) return invalid("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::ostream& operator<<(std::ostream& out, const IpAddr& addr) { return out << addr.String(); }

std::ostream& operator<<(std::ostream& out, const AddrPort& endpoint) {
  return out << endpoint.String();
}

std::ostream& operator<<(std::ostream& out, const Prefix& prefix) { return out << prefix.String(); }

}  // namespace brindlex
