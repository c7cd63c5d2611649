#include "desktop/service/internal/session/records.h"

#include <algorithm>
#include <array>

#include "base/codec.h"
#include "base/text.h"

namespace brindlex::session {
namespace {

constexpr int64_t kMaxJunkCount = 10;
constexpr int64_t kMaxLength = 1280;
constexpr size_t kHeaderKeyDigits = 64;

// The header mask takes its nonce from a message's prefix.
constexpr int64_t kMinMaskedPrefix = 13;

bool IsLengthRange(int64_t min, int64_t max) { return 0 <= min && min <= max && max <= kMaxLength; }

bool IsTypeRange(std::string_view text) {
  const auto [first, last] = Cut(text, "-").value_or(std::pair(text, text));
  const std::optional<uint32_t> min = ParseInt<uint32_t>(first);
  const std::optional<uint32_t> max = ParseInt<uint32_t>(last);
  return min && max && *min <= *max;
}

bool IsHeaderKey(std::string_view text) {
  return text.size() == kHeaderKeyDigits && HexDecode(text).has_value();
}

}  // namespace

Result<> Shaping::Validate() const {
  const auto is_prefix = [this](int64_t length) {
    return length >= (header_key.empty() ? 0 : kMinMaskedPrefix) && length <= kMaxLength;
  };

  const bool valid = jc >= 0 && jc <= kMaxJunkCount && IsLengthRange(jmin, jmax) &&
                     IsLengthRange(content_pad_min, content_pad_max) &&
                     std::ranges::all_of(std::array{s1, s2, s3, s4}, is_prefix) &&
                     std::ranges::all_of(std::array{h1, h2, h3, h4}, IsTypeRange) &&
                     (header_key.empty() || IsHeaderKey(header_key));
  if (!valid) return Error("brindlewg values are out of range");
  return {};
}

void PQOffer::Describe(json::Fields& field) {
  field("kem", kem);
  field("encapsulationKey", encapsulation_key);
}

void PQAnswer::Describe(json::Fields& field) {
  field("kem", kem);
  field("ciphertext", ciphertext);
}

void Shaping::Describe(json::Fields& field) {
  field("jc", jc);
  field("jmin", jmin);
  field("jmax", jmax);
  field("s1", s1);
  field("s2", s2);
  field("s3", s3);
  field("s4", s4);
  field("h1", h1);
  field("h2", h2);
  field("h3", h3);
  field("h4", h4);
  field("headerKey", header_key);
  field("contentPadMin", content_pad_min);
  field("contentPadMax", content_pad_max);
}

void Session::Interface::Describe(json::Fields& field) {
  field("address", address);
  field("dns", dns);
  field("mtu", mtu);
}

void Session::Peer::Describe(json::Fields& field) {
  field("publicKey", public_key);
  field("endpoint", endpoint);
  field("endpointPort", endpoint_port);
  field("allowedIps", allowed_ips);
  field("persistentKeepalive", persistent_keepalive);
}

void Session::Describe(json::Fields& field) {
  field("sessionId", session_id);
  field("sessionToken", session_token);
  field("expiresAt", expires_at);
  field("interface", iface);
  field("peer", peer);
  field("brindlewg", brindlewg);
  field("pq", pq);
  field("postQuantum", post_quantum);
}

void VLESSOutbound::Describe(json::Fields& field) {
  field("address", address);
  field("port", port);
  field("id", id);
  field("flow", flow);
  field("encryption", encryption);
  field("network", network);
  field("security", security);
  field("serverName", server_name);
  field("publicKey", public_key);
  field("shortId", short_id);
  field("fingerprint", fingerprint);
  field("spiderX", spider_x);
}

void VLESSSession::Describe(json::Fields& field) {
  field("sessionId", session_id);
  field("sessionToken", session_token);
  field("expiresAt", expires_at);
  field("vless", vless);
  field("keepaliveSeconds", keepalive_seconds);
}

}  // namespace brindlex::session
