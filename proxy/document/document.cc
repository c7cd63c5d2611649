#include "proxy/document/document.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/text.h"

namespace brindlex::proxy {
namespace {

using nlohmann::json;

// Thrown inside the reader only: LoadDocument turns it into its error.
struct Refusal {
  std::string text;
  std::optional<UnspokenForm> form;
};

[[noreturn]] void Refuse(std::string text) { throw Refusal{std::move(text), std::nullopt}; }

// One object of the document, whose members must each be taken before Done.
class Object {
 public:
  Object(const json& value, std::string path) : value_(value), path_(std::move(path)) {
    if (!value.is_object()) Refuse(fmt::format("{} is not an object", path_));
  }

  const std::string& path() const { return path_; }

  const json* Find(const std::string& key) {
    const auto found = value_.find(key);
    if (found == value_.end()) return nullptr;
    taken_.insert(key);
    return &*found;
  }

  const json& Get(const std::string& key) {
    const json* value = Find(key);
    if (value == nullptr) Refuse(fmt::format("{}.{} is missing", path_, key));
    return *value;
  }

  std::string Text(const std::string& key) {
    const json& value = Get(key);
    if (!value.is_string()) Refuse(fmt::format("{}.{} is not text", path_, key));
    return value.get<std::string>();
  }

  std::optional<std::string> OptionalText(const std::string& key) {
    if (Find(key) == nullptr) return std::nullopt;
    return Text(key);
  }

  int64_t Integer(const std::string& key) {
    const json& value = Get(key);
    if (!value.is_number_integer()) Refuse(fmt::format("{}.{} is not an integer", path_, key));
    return value.get<int64_t>();
  }

  bool Flag(const std::string& key) {
    const json* value = Find(key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) Refuse(fmt::format("{}.{} is not a flag", path_, key));
    return value->get<bool>();
  }

  // The text must be `want`.
  void Expect(const std::string& key, std::string_view want) {
    const std::string value = Text(key);
    if (value != want) Refuse(fmt::format("{}.{} {:?} is not supported", path_, key, value));
  }

  // The text, which the node chose, must be `want`: another is a form the engine does not speak.
  void ExpectForm(const std::string& key, std::string_view want, std::string what) {
    std::string value = Text(key);
    if (value != want) RefuseForm(key, std::move(value), std::move(what));
  }

  [[noreturn]] void RefuseForm(const std::string& key, std::string value, std::string what) {
    std::string text = fmt::format("{}.{} {:?} is not supported", path_, key, value);
    throw Refusal{std::move(text), UnspokenForm{std::move(what), std::move(value)}};
  }

  void Done() const {
    for (const auto& [key, value] : value_.items()) {
      if (!taken_.contains(key)) Refuse(fmt::format("{}.{} is not supported", path_, key));
    }
  }

 private:
  const json& value_;
  std::string path_;
  std::set<std::string> taken_;
};

const json& Array(const json& value, const std::string& path, size_t size = 0) {
  if (!value.is_array()) Refuse(fmt::format("{} is not a list", path));
  if (size != 0 && value.size() != size) {
    Refuse(fmt::format("{} holds {} entries where {} are supported", path, value.size(), size));
  }
  return value;
}

uint16_t Port(int64_t value, const std::string& path) {
  if (value < 1 || value > 65535) Refuse(fmt::format("{} {} is no port", path, value));
  return static_cast<uint16_t>(value);
}

VLESSOutbound ReadVLESS(Object& outbound) {
  VLESSOutbound vless;
  vless.tag = outbound.Text("tag");
  Object settings(outbound.Get("settings"), outbound.path() + ".settings");
  const json& vnext = Array(settings.Get("vnext"), settings.path() + ".vnext", 1);
  settings.Done();
  Object server(vnext[0], settings.path() + ".vnext[0]");
  vless.address = server.Text("address");
  if (vless.address.empty()) Refuse(server.path() + ".address is empty");
  vless.port = Port(server.Integer("port"), server.path() + ".port");
  const json& users = Array(server.Get("users"), server.path() + ".users", 1);
  server.Done();
  Object user(users[0], server.path() + ".users[0]");
  auto id = vless::ParseUserId(user.Text("id"));
  if (!id) Refuse(user.path() + ".id is not a UUID");
  vless.id = *id;
  // The extra key exchange that another encryption asks for is not built.
  user.ExpectForm("encryption", "none", "VLESS encryption");
  vless.flow = user.OptionalText("flow").value_or("");
  if (!vless.flow.empty() && vless.flow != vless::kVisionFlow) {
    user.RefuseForm("flow", vless.flow, "VLESS flow");
  }
  user.Done();

  Object stream(outbound.Get("streamSettings"), outbound.path() + ".streamSettings");
  const std::string network = stream.Text("network");
  if (network != "raw" && network != "tcp") {
    Refuse(fmt::format("{}.network {:?} is not supported", stream.path(), network));
  }
  stream.Expect("security", "reality");
  Object reality(stream.Get("realitySettings"), stream.path() + ".realitySettings");
  stream.Done();
  vless.server_name = reality.Text("serverName");
  // Only the browser whose hello the TLS client reproduces.
  reality.ExpectForm("fingerprint", "chrome", "TLS fingerprint");
  auto key = reality::ParsePublicKey(reality.Text("publicKey"));
  if (!key) Refuse(reality.path() + ".publicKey is not an X25519 key");
  vless.public_key = *key;
  auto short_id = reality::ParseShortId(reality.OptionalText("shortId").value_or(""));
  if (!short_id) Refuse(reality.path() + ".shortId is not a short id");
  vless.short_id = *short_id;
  vless.spider_x = reality.OptionalText("spiderX").value_or("/");
  if (!vless.spider_x.starts_with('/')) Refuse(reality.path() + ".spiderX is not a path");
  reality.Done();
  return vless;
}

DNSOutbound ReadDNS(Object& outbound) {
  DNSOutbound dns;
  dns.tag = outbound.Text("tag");
  Object settings(outbound.Get("settings"), outbound.path() + ".settings");
  const json& rules = Array(settings.Get("rules"), settings.path() + ".rules", 2);
  settings.Done();
  Object hijack(rules[0], settings.path() + ".rules[0]");
  hijack.Expect("action", "hijack");
  const std::string types = hijack.Text("qType");
  for (std::string_view type : Split(types, ",")) {
    const auto number = ParseInt<int64_t>(type);
    if (!number || *number < 1 || *number > 65535)
      Refuse(hijack.path() + ".qType is not a list of types");
    dns.hijacked_types.push_back(static_cast<uint16_t>(*number));
  }
  hijack.Done();
  Object answer(rules[1], settings.path() + ".rules[1]");
  answer.Expect("action", "return");
  const int64_t code = answer.Integer("rCode");
  if (code < 0 || code > 15) Refuse(answer.path() + ".rCode is no response code");
  dns.refuse_code = static_cast<int>(code);
  answer.Done();
  return dns;
}

Rule ReadRule(const json& value, const std::string& path) {
  Object object(value, path);
  Rule rule;
  object.Expect("type", "field");
  if (const json* tags = object.Find("inboundTag")) {
    const json& list = Array(*tags, path + ".inboundTag", 1);
    if (!list[0].is_string()) Refuse(path + ".inboundTag is not text");
    rule.inbound_tag = list[0].get<std::string>();
  }
  rule.network = object.OptionalText("network");
  if (rule.network && *rule.network != "tcp" && *rule.network != "udp") {
    Refuse(fmt::format("{}.network {:?} is not supported", path, *rule.network));
  }
  if (auto port = object.OptionalText("port")) {
    const auto number = ParseInt<int64_t>(*port);
    if (!number) Refuse(path + ".port is no port");
    rule.port = Port(*number, path + ".port");
  }
  if (const json* ips = object.Find("ip")) {
    for (const json& entry : Array(*ips, path + ".ip")) {
      auto prefix = entry.is_string() ? Prefix::Parse(entry.get<std::string>()) : Error("");
      if (!prefix) Refuse(path + ".ip holds something that is no prefix");
      rule.ips.push_back(*prefix);
    }
  }
  rule.outbound_tag = object.Text("outboundTag");
  object.Done();
  return rule;
}

Document Read(const json& root) {
  Document document;
  Object top(root, "document");
  Object log(top.Get("log"), "log");
  log.Expect("loglevel", "none");
  log.Expect("access", "none");
  log.Done();
  Object stats(top.Get("stats"), "stats");
  stats.Done();
  if (const json* policy = top.Find("policy")) {
    Object object(*policy, "policy");
    Object system(object.Get("system"), "policy.system");
    object.Done();
    document.count_uplink = system.Flag("statsOutboundUplink");
    document.count_downlink = system.Flag("statsOutboundDownlink");
    system.Done();
  }
  Object dns(top.Get("dns"), "dns");
  for (const json& server : Array(dns.Get("servers"), "dns.servers")) {
    auto addr = server.is_string() ? IpAddr::Parse(server.get<std::string>()) : Error("");
    if (!addr) Refuse("dns.servers holds something that is no address");
    document.dns_servers.push_back(*addr);
  }
  if (document.dns_servers.empty()) Refuse("dns.servers is empty");
  if (auto strategy = dns.OptionalText("queryStrategy")) {
    if (*strategy != "UseIPv4")
      Refuse(fmt::format("dns.queryStrategy {:?} is not supported", *strategy));
    document.ipv4_only = true;
  }
  dns.Done();

  const json& outbounds = Array(top.Get("outbounds"), "outbounds", 3);
  Object vless(outbounds[0], "outbounds[0]");
  vless.Expect("protocol", "vless");
  document.vless = ReadVLESS(vless);
  vless.Done();
  Object resolver(outbounds[1], "outbounds[1]");
  resolver.Expect("protocol", "dns");
  document.dns = ReadDNS(resolver);
  resolver.Done();
  Object blackhole(outbounds[2], "outbounds[2]");
  blackhole.Expect("protocol", "blackhole");
  document.blackhole_tag = blackhole.Text("tag");
  blackhole.Done();

  Object routing(top.Get("routing"), "routing");
  routing.Expect("domainStrategy", "AsIs");
  const json& rules = Array(routing.Get("rules"), "routing.rules");
  for (size_t i = 0; i < rules.size(); ++i) {
    document.rules.push_back(ReadRule(rules[i], fmt::format("routing.rules[{}]", i)));
  }
  routing.Done();
  const std::set<std::string> tags = {document.vless.tag, document.dns.tag, document.blackhole_tag};
  if (tags.size() != 3) Refuse("outbounds share a tag");
  for (const Rule& rule : document.rules) {
    if (!tags.contains(rule.outbound_tag)) {
      Refuse(fmt::format("no outbound has the tag {:?}", rule.outbound_tag));
    }
  }

  if (const json* inbounds = top.Find("inbounds")) {
    Object inbound(Array(*inbounds, "inbounds", 1)[0], "inbounds[0]");
    inbound.Expect("protocol", "tun");
    TunInbound tun;
    tun.tag = inbound.Text("tag");
    Object settings(inbound.Get("settings"), "inbounds[0].settings");
    inbound.Done();
    tun.name = settings.Text("name");
    const int64_t mtu = settings.Integer("mtu");
    if (mtu < 576 || mtu > 65535) Refuse("inbounds[0].settings.mtu is out of range");
    tun.mtu = static_cast<int>(mtu);
    settings.Done();
    document.inbound = tun;
  }
  top.Done();
  return document;
}

}  // namespace

Result<Document> LoadDocument(std::string_view text) {
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return Error("proxy: the document is not JSON");
  try {
    return Read(root);
  } catch (const Refusal& refusal) {
    if (refusal.form) return Error::With("proxy: " + refusal.text, *refusal.form);
    return Error("proxy: " + refusal.text);
  }
}

}  // namespace brindlex::proxy
