#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace brindlex {

// An IPv4 or IPv6 address, or by default none. An IPv4 address and its IPv4-mapped IPv6 form are
// different values; Unmap makes them one. Ordered by family, then bytes, then zone.
class IpAddr {
 public:
  IpAddr() = default;

  // From 4 or 16 bytes; any other length gives no address.
  static IpAddr FromBytes(Bytes bytes);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr Unspecified4() { return V4(0, 0, 0, 0); }
  static IpAddr Unspecified6() { return FromBytes(std::array<uint8_t, 16>{}); }

  // Four decimal numbers without leading zeros, or an IPv6 address with an optional "%zone".
  static Result<IpAddr> Parse(std::string_view text);

  // For constants: stops the process if the text is no address.
  static IpAddr MustParse(std::string_view text);

  bool IsValid() const { return size_ != 0; }
  bool Is4() const { return size_ == 4; }
  bool Is6() const { return size_ == 16; }
  bool Is4In6() const;
  bool IsUnspecified() const;

  // These see through the mapped form.
  bool IsLoopback() const;
  bool IsPrivate() const;

  IpAddr Unmap() const;
  IpAddr WithZone(std::string zone) const;  // only IPv6 has zones

  // 0, 4 or 16 bytes in network order, which live as long as this value.
  Bytes bytes() const { return Bytes(bytes_).first(size_); }
  int BitLen() const { return 8 * size_; }
  const std::string& zone() const { return zone_; }

  // IPv4 in its mapped form.
  std::array<uint8_t, 16> As16() const;

  // The canonical form of RFC 5952, or "invalid IP".
  std::string String() const;

  auto operator<=>(const IpAddr&) const = default;

 private:
  uint8_t size_ = 0;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

// An address and a port: "192.0.2.1:443" or "[2001:db8::1]:443".
struct AddrPort {
  IpAddr addr;
  uint16_t port = 0;

  static Result<AddrPort> Parse(std::string_view text);
  static AddrPort MustParse(std::string_view text);

  bool IsValid() const { return addr.IsValid(); }
  std::string String() const;

  auto operator<=>(const AddrPort&) const = default;
};

// An address without a zone and a prefix length: "10.0.0.1/8". The host bits are kept until Masked
// clears them. Invalid by default, and when the length does not suit the address.
class Prefix {
 public:
  Prefix() = default;
  Prefix(const IpAddr& addr, int bits);

  // The prefix that holds just `addr`.
  static Prefix Single(const IpAddr& addr) { return {addr, addr.BitLen()}; }

  static Result<Prefix> Parse(std::string_view text);
  static Prefix MustParse(std::string_view text);

  bool IsValid() const { return bits_ >= 0; }
  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }

  Prefix Masked() const;

  // False across families, so also for a mapped address in an IPv4 prefix, and for a zoned address.
  bool Contains(const IpAddr& addr) const;
  bool Overlaps(const Prefix& other) const;

  std::string String() const;

  auto operator<=>(const Prefix&) const = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// "host:port", with brackets around a host that has a colon; and the reverse, which checks neither
// half.
struct HostPort {
  std::string host;
  std::string port;
};
std::string JoinHostPort(std::string_view host, int port);
Result<HostPort> SplitHostPort(std::string_view text);

template <typename T>
concept IpValue = std::same_as<T, IpAddr> || std::same_as<T, AddrPort> || std::same_as<T, Prefix>;

std::ostream& operator<<(std::ostream& out, const IpAddr& addr);
std::ostream& operator<<(std::ostream& out, const AddrPort& endpoint);
std::ostream& operator<<(std::ostream& out, const Prefix& prefix);

}  // namespace brindlex

template <brindlex::IpValue T>
struct fmt::formatter<T> : fmt::formatter<fmt::string_view> {
  auto format(const T& value, fmt::format_context& context) const {
    return fmt::formatter<fmt::string_view>::format(value.String(), context);
  }
};
