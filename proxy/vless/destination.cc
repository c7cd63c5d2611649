#include "proxy/vless/destination.h"

namespace brindlex::vless {
namespace {

constexpr uint8_t kIPv4 = 1;
constexpr uint8_t kDomain = 2;
constexpr uint8_t kIPv6 = 3;

}  // namespace

void AppendDestination(ByteVector& out, const Destination& destination) {
  AppendBig<uint16_t>(out, destination.port);
  if (!destination.domain.empty()) {
    CHECK(destination.domain.size() <= 255);
    out.push_back(kDomain);
    out.push_back(static_cast<uint8_t>(destination.domain.size()));
    Append(out, AsBytes(destination.domain));
    return;
  }
  CHECK(destination.addr.IsValid());
  const IpAddr addr = destination.addr.Unmap();
  out.push_back(addr.Is4() ? kIPv4 : kIPv6);
  Append(out, addr.bytes());
}

size_t DestinationSize(const Destination& destination) {
  if (!destination.domain.empty()) return 4 + destination.domain.size();
  return destination.addr.Unmap().Is4() ? 7 : 19;
}

Result<std::optional<std::pair<Destination, size_t>>> ParseDestination(Bytes in) {
  if (in.size() < 3) return std::nullopt;
  Destination destination;
  destination.port = LoadBig<uint16_t>(in);
  size_t size = 0;
  switch (in[2]) {
    case kIPv4:
    case kIPv6:
      size = 3 + (in[2] == kIPv4 ? 4 : 16);
      if (in.size() < size) return std::nullopt;
      destination.addr = IpAddr::FromBytes(in.subspan(3, size - 3));
      break;
    case kDomain: {
      if (in.size() < 4) return std::nullopt;
      if (in[3] == 0) return Error("vless: an empty domain name");
      size = 4 + in[3];
      if (in.size() < size) return std::nullopt;
      destination.domain = std::string(AsText(in.subspan(4, in[3])));
      break;
    }
    default:
      return Errorf("vless: unknown address type {}", in[2]);
  }
  return std::pair{std::move(destination), size};
}

}  // namespace brindlex::vless
