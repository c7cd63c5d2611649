#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "desktop/service/internal/secret/string.h"

// What a node's session API is sent and answers with, unchecked. Plain values.
namespace brindlex::session {

// The two halves of the post-quantum exchange. The key and the ciphertext are Base64.
struct PQOffer {
  std::string kem = {};
  std::string encapsulation_key = {};

  void Describe(json::Fields& field);
};
struct PQAnswer {
  std::string kem = {};
  std::string ciphertext = {};

  void Describe(json::Fields& field);
};

// How brindlewg shapes its traffic.
struct Shaping {
  // How many junk datagrams there are, and how long.
  int64_t jc = 0;
  int64_t jmin = 0;
  int64_t jmax = 0;

  // For each of the four messages: the length of its random prefix, and its type as "N" or "N-M".
  int64_t s1 = 0;
  int64_t s2 = 0;
  int64_t s3 = 0;
  int64_t s4 = 0;
  std::string h1 = {};
  std::string h2 = {};
  std::string h3 = {};
  std::string h4 = {};

  std::string header_key = {};  // 64 hexadecimal digits, or empty for no masking
  int64_t content_pad_min = 0;
  int64_t content_pad_max = 0;

  // Succeeds if every value is within its limits.
  Result<> Validate() const;

  void Describe(json::Fields& field);
  bool operator==(const Shaping&) const = default;
};

// The answer to a WireGuard or brindlewg login. Params checks it.
struct Session {
  struct Interface {
    std::string address = {};  // CIDR addresses, separated by commas
    std::vector<std::string> dns = {};
    int64_t mtu = 0;

    void Describe(json::Fields& field);
  };

  struct Peer {
    std::string public_key = {};
    std::string endpoint = {};
    int64_t endpoint_port = 0;
    std::vector<std::string> allowed_ips = {};
    int64_t persistent_keepalive = 0;

    void Describe(json::Fields& field);
  };

  std::string session_id = {};
  secret::String session_token = {};
  WallTime expires_at = {};
  Interface iface = {};  // Windows' headers make a macro of the whole word
  Peer peer = {};
  std::optional<Shaping> brindlewg = {};
  std::optional<PQAnswer> pq = {};
  bool post_quantum = false;  // the node holds a preshared key for this public key

  void Describe(json::Fields& field);
};

// What the proxy engine needs to reach the node.
struct VLESSOutbound {
  std::string address = {};
  int64_t port = 0;
  std::string id = {};
  std::string flow = {};
  std::string encryption = {};
  std::string network = {};
  std::string security = {};
  std::string server_name = {};
  std::string public_key = {};
  std::string short_id = {};
  std::string fingerprint = {};
  std::string spider_x = {};

  void Describe(json::Fields& field);
  bool operator==(const VLESSOutbound&) const = default;
};

// The answer to a VLESS login.
struct VLESSSession {
  std::string session_id = {};
  secret::String session_token = {};
  WallTime expires_at = {};
  VLESSOutbound vless = {};
  int64_t keepalive_seconds = 0;

  void Describe(json::Fields& field);
};

}  // namespace brindlex::session
