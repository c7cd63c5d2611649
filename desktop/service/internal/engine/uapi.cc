/*
 * Translates between the engine's types and the data plane's line-based key=value text. UAPI turns
 * tunnel parameters into a configuration, with HexKey converting the Base64 keys, and ParseStats
 * picks the traffic figures out of a dump. All three are free functions without shared state.
 */
#include "desktop/service/internal/engine/uapi.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/codec.h"
#include "base/text.h"

namespace brindlex::engine {

Result<std::string> HexKey(std::string_view base64) {
  const Result<ByteVector> key = Base64Decode(base64);
  // Bad Base64 and a wrong length give the same error, which does not repeat the key.
  if (!key || key->size() != 32) return Error("engine: not a 32-byte key");
  return HexEncode(*key);
}

Result<std::string> UAPI(const session::TunnelParams& params) {
  // The keys are converted before any text is built, so a bad one yields an error and never half a
  // configuration.
  ASSIGN_OR_RETURN(const std::string private_key, HexKey(params.private_key.Reveal()));
  ASSIGN_OR_RETURN(const std::string public_key, HexKey(params.peer_public_key));
  std::string preshared_key;
  // Empty means that no preshared key is used, and its line is then left out.
  if (!params.preshared_key.empty()) {
    ASSIGN_OR_RETURN(preshared_key, HexKey(params.preshared_key.Reveal()));
  }

  std::string text = fmt::format("private_key={}\n", private_key);
  if (const auto& shaping = params.shaping) {
    text += fmt::format("jc={}\njmin={}\njmax={}\n", shaping->jc, shaping->jmin, shaping->jmax);
    text += fmt::format("s1={}\ns2={}\ns3={}\ns4={}\n", shaping->s1, shaping->s2, shaping->s3,
                        shaping->s4);
    text += fmt::format("h1={}\nh2={}\nh3={}\nh4={}\n", shaping->h1, shaping->h2, shaping->h3,
                        shaping->h4);
    if (!shaping->header_key.empty()) {
      // Copied as it stands, so it must be hex already.
      text += fmt::format("header_protection_key={}\n", shaping->header_key);
    }
    // The maximum decides: at 0 there is no padding line, whatever the minimum says.
    if (shaping->content_pad_max > 0) {
      text += fmt::format("content_padding_addition={}-{}\n", shaping->content_pad_min,
                          shaping->content_pad_max);
    }
  }
  // Drops the peers of an earlier configuration, so that applying the text to a running device
  // leaves just this one.
  text += "replace_peers=true\n";
  // Begins the peer's section. The lines after it apply to this peer, so device settings must come
  // before it.
  text += fmt::format("public_key={}\n", public_key);
  if (!preshared_key.empty()) text += fmt::format("preshared_key={}\n", preshared_key);
  text += fmt::format("endpoint={}\n", params.endpoint.String());
  text += fmt::format("persistent_keepalive_interval={}\n", params.keepalive);
  text += "replace_allowed_ips=true\n";
  for (const Prefix& prefix : params.allowed_ips) {
    text += fmt::format("allowed_ip={}\n", prefix.String());
  }
  return text;
}

// When a key appears more than once, the last line wins, so a dump of several peers would mix
// their figures.
Stats ParseStats(std::string_view dump) {
  Stats stats;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  for (const std::string_view line : Split(dump, "\n")) {
    const auto pair = Cut(line, "=");
    if (!pair) continue;
    const auto [key, value] = *pair;
    if (key == "rx_bytes") {
      stats.rx_bytes = ParseInt<uint64_t>(value).value_or(0);
    } else if (key == "tx_bytes") {
      stats.tx_bytes = ParseInt<uint64_t>(value).value_or(0);
    } else if (key == "last_handshake_time_sec") {
      seconds = ParseInt<int64_t>(value).value_or(0);
    } else if (key == "last_handshake_time_nsec") {
      nanoseconds = ParseInt<int64_t>(value).value_or(0);
    }
  }
  // Zero seconds means no handshake yet, and the time stays unset. The parts arrive on separate
  // lines, so they are joined after the loop: 1700000000 and 5 give five nanoseconds past that
  // second.
  if (seconds > 0) {
    stats.last_handshake =
        WallTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
  }
  return stats;
}

}  // namespace brindlex::engine
