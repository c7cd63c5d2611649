#include "proxy/vless/header.h"

#include <algorithm>

#include "base/codec.h"

namespace brindlex::vless {

Result<UserId> ParseUserId(std::string_view text) {
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (text.size() != 36 ||
      !std::ranges::all_of(kDashes, [&](size_t at) { return text[at] == '-'; })) {
    return Error("vless: the user id is not a UUID");
  }
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  auto bytes = HexDecode(hex);
  if (!bytes) return Error("vless: the user id is not a UUID");
  UserId id{};
  std::ranges::copy(*bytes, id.begin());
  return id;
}

Result<Command> ChooseCommand(Network network, uint16_t port, std::string_view flow) {
  if (network == Network::kTcp) return Command::kTcp;
  if (flow.empty()) return Command::kUdp;
  if (port == 443) return Errorf("vless: {} does not carry UDP to port 443", flow);
  return Command::kMux;
}

ByteVector RequestHeader(const UserId& id, std::string_view flow, Command command,
                         const Destination& destination) {
  ByteVector out;
  out.reserve(1 + id.size() + 2 + flow.size() + 1 + DestinationSize(destination));
  out.push_back(0);
  Append(out, id);
  if (flow.empty()) {
    out.push_back(0);
  } else {
    // The addons: a protocol-buffer message whose field 1, a string, is the flow.
    CHECK(flow.size() < 128);
    out.push_back(static_cast<uint8_t>(2 + flow.size()));
    out.push_back(0x0A);
    out.push_back(static_cast<uint8_t>(flow.size()));
    Append(out, AsBytes(flow));
  }
  out.push_back(static_cast<uint8_t>(command));
  if (command != Command::kMux) AppendDestination(out, destination);
  return out;
}

Result<size_t> ResponseReader::Feed(Bytes in) {
  size_t taken = 0;
  while (!done_ && taken < in.size()) {
    if (seen_ < 2) {
      const uint8_t byte = in[taken++];
      if (seen_ == 0 && byte != 0) {
        return Errorf("unexpected response version. Expecting 0 but actually {}", byte);
      }
      if (seen_ == 1) addons_ = byte;
      ++seen_;
    } else {
      // Nothing of the addons is used, so they are skipped whole.
      const size_t skip = std::min(in.size() - taken, 2 + addons_ - seen_);
      taken += skip;
      seen_ += skip;
    }
    done_ = seen_ >= 2 && seen_ == 2 + addons_;
  }
  return taken;
}

}  // namespace brindlex::vless
