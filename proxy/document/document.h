#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/error.h"
#include "base/ip.h"
#include "proxy/reality/reality.h"
#include "proxy/vless/header.h"

// The configuration document the engine runs on, read strictly: it does what the document asks
// and nothing else, so a member it does not know, or a value it cannot honour, refuses the whole
// document instead of being ignored.
namespace brindlex::proxy {

struct VLESSOutbound {
  std::string tag;
  std::string address;  // an address or a host name
  uint16_t port = 0;
  vless::UserId id{};
  std::string flow;  // empty or the Vision flow
  std::string server_name;
  crypto::X25519Public public_key{};
  reality::ShortId short_id{};
  std::string spider_x;
};

// The DNS outbound: queries of the hijacked types go to the engine's resolver; the others are
// answered with `refuse_code`.
struct DNSOutbound {
  std::string tag;
  std::vector<uint16_t> hijacked_types;
  int refuse_code = 0;
};

struct Rule {
  std::optional<std::string> inbound_tag;
  std::optional<std::string> network;  // "tcp" or "udp"
  std::optional<uint16_t> port;
  std::vector<Prefix> ips;
  std::string outbound_tag;
};

struct TunInbound {
  std::string tag;
  std::string name;
  int mtu = 0;
};

struct Document {
  std::vector<IpAddr> dns_servers;
  bool ipv4_only = false;
  bool count_uplink = false;
  bool count_downlink = false;
  VLESSOutbound vless;
  DNSOutbound dns;
  std::string blackhole_tag;
  std::vector<Rule> rules;
  std::optional<TunInbound> inbound;
};

// The detail of a refusal whose cause is the node's own choice for its connections, a form of
// them that the engine does not speak, rather than a fault of whoever wrote the document.
struct UnspokenForm {
  std::string what;  // as a person reads it, such as "VLESS encryption"
  std::string value;
};

// Reads a document. Errors name what was refused and where; those that the node's choice caused
// carry an UnspokenForm.
Result<Document> LoadDocument(std::string_view text);

}  // namespace brindlex::proxy
