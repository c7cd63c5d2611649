// The filtering engine on Linux: the engine's objects and transactions live in this process, and
// each change that takes effect is enforced with nftables, in one batch.
//
// Persistent filters go into the table "brindlex", which outlives the process. While this process
// holds dynamic filters, the table "brindlex_<pid>" carries the owner flag, so the kernel removes
// it however the process ends; it holds every filter in force, judges first, and marks what it lets
// pass, so that the persistent table then stands aside. Without it, the persistent table judges
// alone. Of the filters that match a packet the heaviest decides, a block winning a tie, and with
// none it passes: the filtering engine's own arbitration.
//
// Filters judge connections: every packet is judged by the filters of the direction its flow was
// opened in, so a flow that began before a change is judged again by the new filters. The program
// of a connection is the user its socket belongs to, known only on the way out; a reply was let in
// because its flow's first packet was let out.

#include <fcntl.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "os/filtering/store.h"
#include "os/linux/netlink.h"

namespace brindlex::os {
namespace {

constexpr std::string_view kPersistentTable = "brindlex";
constexpr uint32_t kJudged = 0x00400000;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kIcmpV6 = 58;

// How one chain sees a packet: which of its addresses and ports is the remote one.
struct View {
  std::string_view remote;       // "daddr" or "saddr"
  std::string_view remote_port;  // "dport" or "sport"
  std::string_view local_port;
  std::string_view interface;  // "oif" or "iif"
  std::string_view interface_type;
  bool knows_program;
};

constexpr View kOutgoing{"daddr", "dport", "sport", "oif", "oiftype", true};
constexpr View kIncoming{"saddr", "sport", "dport", "iif", "iiftype", false};

bool IsV6(const FilterKey& layer) { return layer == kLayerConnectV6 || layer == kLayerAcceptV6; }
bool IsConnect(const FilterKey& layer) {
  return layer == kLayerConnectV4 || layer == kLayerConnectV6;
}
bool IsAccept(const FilterKey& layer) { return layer == kLayerAcceptV4 || layer == kLayerAcceptV6; }

// The rule's matches, or nothing when it can never match in this view.
std::optional<std::string> Matches(const Filter& filter, const View& view) {
  std::string out = IsV6(filter.layer) ? "meta nfproto ipv6" : "meta nfproto ipv4";
  std::optional<uint8_t> protocol;
  for (const FilterCondition& condition : filter.conditions) {
    if (const auto* p = std::get_if<match::Protocol>(&condition)) protocol = p->number;
  }
  const bool icmp = protocol == kIcmp || protocol == kIcmpV6;
  const auto ports = [&] {
    if (!protocol) out += " meta l4proto { tcp, udp }";
  };

  for (const FilterCondition& condition : filter.conditions) {
    if (std::holds_alternative<match::Loopback>(condition)) {
      out += fmt::format(" meta {} loopback", view.interface_type);
    } else if (const auto* local = std::get_if<match::LocalInterface>(&condition)) {
      // By name, which stays valid when the interface goes; one that is gone matches nothing.
      std::array<char, IF_NAMESIZE> name{};
      if (local->luid > UINT32_MAX ||
          if_indextoname(static_cast<unsigned>(local->luid), name.data()) == nullptr) {
        return std::nullopt;
      }
      out += fmt::format(" meta {}name \"{}\"", view.interface, name.data());
    } else if (const auto* p = std::get_if<match::Protocol>(&condition)) {
      out += fmt::format(" meta l4proto {}", p->number);
    } else if (const auto* port = std::get_if<match::RemotePort>(&condition)) {
      ports();
      out += fmt::format(" th {} {}", view.remote_port, port->port);
    } else if (const auto* local_port = std::get_if<match::LocalPort>(&condition)) {
      if (icmp) {
        out += fmt::format(" {} type {}", protocol == kIcmp ? "icmp" : "icmpv6", local_port->port);
      } else {
        ports();
        out += fmt::format(" th {} {}", view.local_port, local_port->port);
      }
    } else if (const auto* remote = std::get_if<match::RemoteAddress>(&condition)) {
      out += fmt::format(" {} {} {}", IsV6(filter.layer) ? "ip6" : "ip", view.remote,
                         remote->prefix.Masked());
    } else if (const auto* app = std::get_if<match::Application>(&condition)) {
      if (!view.knows_program) continue;
      const std::string uid(app->id.begin(), app->id.end());
      if (uid.empty() || !std::ranges::all_of(uid, ::isdigit)) return std::nullopt;
      out += fmt::format(" meta skuid {}", uid);
    }
  }
  return out;
}

// The filters in the order they are tried: heaviest first, a block before a permit.
std::vector<const Filter*> Ordered(const std::vector<const StoredFilter*>& filters) {
  std::vector<const Filter*> ordered;
  for (const StoredFilter* stored : filters) ordered.push_back(&stored->filter);
  std::ranges::stable_sort(ordered, [](const Filter* a, const Filter* b) {
    if (a->weight != b->weight) return a->weight > b->weight;
    return a->action == kActionBlock && b->action != kActionBlock;
  });
  return ordered;
}

// One chain: the filters of the layers that judge it, in `view`.
std::string Chain(std::string_view name, std::string_view head,
                  const std::vector<const Filter*>& filters, bool (*layer)(const FilterKey&),
                  const View& view, std::string_view pass) {
  std::string out = fmt::format("  chain {} {{\n{}", name, head);
  for (const Filter* filter : filters) {
    if (!layer(filter->layer)) continue;
    const std::optional<std::string> matches = Matches(*filter, view);
    if (!matches) continue;
    out += fmt::format("    {} {}\n", *matches, filter->action == kActionPermit ? pass : "drop");
  }
  return out + "  }\n";
}

std::string Table(std::string_view name, bool owner, int priority,
                  const std::vector<const StoredFilter*>& enforced) {
  const std::vector<const Filter*> filters = Ordered(enforced);
  // The owner table marks what it lets pass; the persistent one lets pass what is marked.
  const std::string pass = owner ? fmt::format("meta mark set meta mark | 0x{:08x} accept", kJudged)
                                 : std::string("accept");
  const std::string skip =
      owner ? "" : fmt::format("    meta mark & 0x{0:08x} == 0x{0:08x} accept\n", kJudged);
  const auto base = [&](std::string_view hook, std::string_view reply) {
    return fmt::format(
        "    type filter hook {} priority {}; policy accept;\n{}    ct direction reply jump {}\n",
        hook, priority, skip, reply);
  };
  const std::string tail = owner ? fmt::format("    {}\n", pass) : "";

  std::string out = fmt::format("table inet {} {{\n", name);
  if (owner) out += "  flags owner\n";
  out += Chain("out", base("output", "out_reply"), filters, IsConnect, kOutgoing, pass);
  out.insert(out.size() - 4, tail);
  out += Chain("out_reply", "", filters, IsAccept, kOutgoing, pass);
  out += Chain("in", base("input", "in_reply"), filters, IsAccept, kIncoming, pass);
  out.insert(out.size() - 4, tail);
  out += Chain("in_reply", "", filters, IsConnect, kIncoming, pass);
  return out + "}\n";
}

nlohmann::json KeyJson(const FilterKey& key) { return key.String(); }

Result<FilterKey> KeyFrom(const std::string& text) {
  FilterKey key;
  unsigned d[11];
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d[0], &d[1], &d[2],
                  &d[3], &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10]) != 11) {
    return Error("a malformed key");
  }
  key.data1 = d[0];
  key.data2 = static_cast<uint16_t>(d[1]);
  key.data3 = static_cast<uint16_t>(d[2]);
  for (int i = 0; i < 8; ++i) key.data4[i] = static_cast<uint8_t>(d[3 + i]);
  return key;
}

nlohmann::json ConditionJson(const FilterCondition& condition) {
  return std::visit(
      [](const auto& c) -> nlohmann::json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, match::Loopback>) return {{"loopback", true}};
        if constexpr (std::is_same_v<T, match::LocalInterface>) return {{"interface", c.luid}};
        if constexpr (std::is_same_v<T, match::Protocol>) return {{"protocol", c.number}};
        if constexpr (std::is_same_v<T, match::RemotePort>) return {{"remotePort", c.port}};
        if constexpr (std::is_same_v<T, match::LocalPort>) return {{"localPort", c.port}};
        if constexpr (std::is_same_v<T, match::RemoteAddress>) {
          return {{"remote", c.prefix.String()}};
        }
        if constexpr (std::is_same_v<T, match::Application>) {
          return {{"app", std::string(c.id.begin(), c.id.end())}};
        }
      },
      condition);
}

Result<FilterCondition> ConditionFrom(const nlohmann::json& json) {
  if (json.contains("loopback")) return match::Loopback{};
  if (json.contains("interface")) return match::LocalInterface{json["interface"].get<uint64_t>()};
  if (json.contains("protocol")) return match::Protocol{json["protocol"].get<uint8_t>()};
  if (json.contains("remotePort")) return match::RemotePort{json["remotePort"].get<uint16_t>()};
  if (json.contains("localPort")) return match::LocalPort{json["localPort"].get<uint16_t>()};
  if (json.contains("remote")) {
    ASSIGN_OR_RETURN(const Prefix prefix, Prefix::Parse(json["remote"].get<std::string>()));
    return match::RemoteAddress{prefix};
  }
  if (json.contains("app")) {
    const std::string id = json["app"].get<std::string>();
    return match::Application{ByteVector(id.begin(), id.end())};
  }
  return Error("an unknown condition");
}

// The persistent objects, as the store file holds them.
std::string Serialize(const FilterObjects& objects) {
  nlohmann::json json = {{"providers", nlohmann::json::array()},
                         {"sublayers", nlohmann::json::array()},
                         {"filters", nlohmann::json::array()},
                         {"nextId", objects.next_id}};
  for (const auto& [key, entry] : objects.providers) {
    if (entry.second != 0) continue;
    const FilterProvider& p = entry.first;
    json["providers"].push_back({{"key", KeyJson(p.key)},
                                 {"name", p.name},
                                 {"description", p.description},
                                 {"flags", p.flags},
                                 {"service", p.service_name}});
  }
  for (const auto& [key, entry] : objects.sublayers) {
    if (entry.second != 0) continue;
    const FilterSublayer& s = entry.first;
    json["sublayers"].push_back({{"key", KeyJson(s.key)},
                                 {"name", s.name},
                                 {"description", s.description},
                                 {"flags", s.flags},
                                 {"provider", KeyJson(s.provider)},
                                 {"weight", s.weight}});
  }
  for (const auto& [id, stored] : objects.filters) {
    if (stored.owner != 0) continue;
    const Filter& f = stored.filter;
    nlohmann::json conditions = nlohmann::json::array();
    for (const FilterCondition& condition : f.conditions)
      conditions.push_back(ConditionJson(condition));
    json["filters"].push_back({{"id", id},
                               {"key", KeyJson(f.key)},
                               {"name", f.name},
                               {"flags", f.flags},
                               {"provider", KeyJson(f.provider)},
                               {"layer", KeyJson(f.layer)},
                               {"sublayer", KeyJson(f.sublayer)},
                               {"weight", f.weight},
                               {"conditions", conditions},
                               {"action", f.action}});
  }
  return json.dump();
}

Result<> Deserialize(std::string_view text, FilterObjects& objects) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Error("the filter store is damaged");
  try {
    FilterObjects loaded;
    loaded.next_id = json.at("nextId").get<uint64_t>();
    for (const auto& p : json.at("providers")) {
      ASSIGN_OR_RETURN(const FilterKey key, KeyFrom(p.at("key")));
      loaded.providers[key] = {
          {key, p.at("name"), p.at("description"), p.at("flags"), p.at("service")}, 0};
    }
    for (const auto& s : json.at("sublayers")) {
      ASSIGN_OR_RETURN(const FilterKey key, KeyFrom(s.at("key")));
      ASSIGN_OR_RETURN(const FilterKey provider, KeyFrom(s.at("provider")));
      loaded.sublayers[key] = {
          {key, s.at("name"), s.at("description"), s.at("flags"), provider, s.at("weight")}, 0};
    }
    for (const auto& f : json.at("filters")) {
      Filter filter;
      ASSIGN_OR_RETURN(filter.key, KeyFrom(f.at("key")));
      ASSIGN_OR_RETURN(filter.provider, KeyFrom(f.at("provider")));
      ASSIGN_OR_RETURN(filter.layer, KeyFrom(f.at("layer")));
      ASSIGN_OR_RETURN(filter.sublayer, KeyFrom(f.at("sublayer")));
      filter.name = f.at("name");
      filter.flags = f.at("flags");
      filter.weight = f.at("weight");
      filter.action = f.at("action");
      for (const auto& c : f.at("conditions")) {
        ASSIGN_OR_RETURN(FilterCondition condition, ConditionFrom(c));
        filter.conditions.push_back(std::move(condition));
      }
      const uint64_t id = f.at("id");
      loaded.keys[filter.key] = id;
      loaded.filters[id] = {.id = id, .filter = std::move(filter), .owner = 0};
    }
    objects = std::move(loaded);
  } catch (const nlohmann::json::exception&) {
    return Error("the filter store is damaged");
  }
  return {};
}

// A session of the store that also knows the other processes' dynamic filters: they live in those
// processes, but their owner tables show in the kernel for as long as the processes do.
class NftablesSession final : public FilterSession {
 public:
  NftablesSession(std::function<bool()> others_hold_filters, std::unique_ptr<StoreSession> inner)
      : others_hold_filters_(std::move(others_hold_filters)), inner_(std::move(inner)) {}

  Result<> Begin() override { return inner_->Begin(); }
  Result<> Commit() override { return inner_->Commit(); }
  Result<> Abort() override { return inner_->Abort(); }
  Result<> AddProvider(const FilterProvider& provider) override {
    return inner_->AddProvider(provider);
  }
  Result<> DeleteProvider(const FilterKey& key) override { return inner_->DeleteProvider(key); }
  Result<FilterProvider> GetProvider(const FilterKey& key) override {
    return inner_->GetProvider(key);
  }
  Result<> AddSublayer(const FilterSublayer& sublayer) override {
    return inner_->AddSublayer(sublayer);
  }
  Result<> DeleteSublayer(const FilterKey& key) override {
    if (others_hold_filters_() && inner_->GetSublayer(key)) {
      return FilterError(FilterCode::kInUse, "another process holds filters");
    }
    return inner_->DeleteSublayer(key);
  }
  Result<FilterSublayer> GetSublayer(const FilterKey& key) override {
    return inner_->GetSublayer(key);
  }
  Result<uint64_t> AddFilter(const Filter& filter) override { return inner_->AddFilter(filter); }
  Result<> DeleteFilterById(uint64_t id) override { return inner_->DeleteFilterById(id); }
  Result<> DeleteFilterByKey(const FilterKey& key) override {
    return inner_->DeleteFilterByKey(key);
  }
  Result<FilterSummary> GetFilterById(uint64_t id) override { return inner_->GetFilterById(id); }
  Result<FilterSummary> GetFilterByKey(const FilterKey& key) override {
    return inner_->GetFilterByKey(key);
  }

 private:
  const std::function<bool()> others_hold_filters_;
  const std::unique_ptr<StoreSession> inner_;
};

class NftablesEngine final : public FilterEngine {
 public:
  NftablesEngine() = default;
  NftablesEngine(const NftablesEngine&) = delete;
  NftablesEngine& operator=(const NftablesEngine&) = delete;
  ~NftablesEngine() override {
    if (ctx_ != nullptr) nft_ctx_free(ctx_);
  }

  Result<> Load() override {
    const std::scoped_lock lock(mutex_);
    if (ctx_ != nullptr) return {};
    RETURN_IF_ERROR(CheckLabNetwork().Wrap("the filtering engine"));

    struct stat namespace_file {};
    if (stat("/proc/self/ns/net", &namespace_file) != 0) return Error("no network namespace");
    const char* run = std::getenv("BRINDLEX_FILTER_STORE");
    folder_ = run != nullptr ? run : "/run/brindlex";
    path_ = fmt::format("{}/filters-{}.json", folder_, namespace_file.st_ino);

    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_ == nullptr) return Error("nftables: cannot make a context");
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);

    // A store without its table is of an earlier namespace that had the same number.
    if (Run(fmt::format("list table inet {}\n", kPersistentTable))) {
      std::ifstream file(path_);
      std::stringstream text;
      text << file.rdbuf();
      FilterObjects loaded;
      if (file && Deserialize(text.str(), loaded)) {
        store_.Load([&](FilterObjects& objects) { objects = loaded; });
      }
    }
    seen_ = Current();
    return {};
  }

  Result<std::unique_ptr<FilterSession>> Open(const FilterSessionOptions& options) override {
    RETURN_IF_ERROR(Load());
    return std::make_unique<NftablesSession>([this] { return OthersHoldFilters(); },
                                             std::make_unique<StoreSession>(store_, options));
  }

  Result<ByteVector> OwnAppId() override {
    const std::string uid = std::to_string(geteuid());
    return ByteVector(uid.begin(), uid.end());
  }

 private:
  // Whether another process has an owner table of its dynamic filters.
  bool OthersHoldFilters() {
    const std::scoped_lock lock(mutex_);
    if (ctx_ == nullptr || !Run("list tables inet\n")) return false;
    const char* listed = nft_ctx_get_output_buffer(ctx_);
    const std::string own = fmt::format("table inet {}_{}", kPersistentTable, getpid());
    for (const std::string_view line : Split(listed != nullptr ? listed : "", "\n")) {
      if (line.starts_with(fmt::format("table inet {}_", kPersistentTable)) && line != own) {
        return true;
      }
    }
    return false;
  }

  Result<> Run(const std::string& commands) {
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) != 0) {
      const char* error = nft_ctx_get_error_buffer(ctx_);
      return Errorf("nftables: {}", error != nullptr ? error : "refused");
    }
    return {};
  }

  Result<> Enforce(const FilterObjects& objects) {
    const std::scoped_lock lock(mutex_);
    if (ctx_ == nullptr) return {};
    std::vector<const StoredFilter*> persistent;
    bool dynamic = false;
    const std::vector<const StoredFilter*> enforced = objects.Enforced();
    for (const StoredFilter* stored : enforced) {
      if (stored->owner == 0) persistent.push_back(stored);
      dynamic |= stored->owner != 0;
    }
    const std::string owner = fmt::format("brindlex_{}", getpid());
    const bool stored = std::ranges::any_of(objects.providers,
                                            [](const auto& e) { return e.second.second == 0; }) ||
                        std::ranges::any_of(objects.sublayers,
                                            [](const auto& e) { return e.second.second == 0; }) ||
                        !persistent.empty();

    // One batch: the kernel applies all of it or none.
    std::string batch = fmt::format("table inet {0}\ndelete table inet {0}\n", kPersistentTable);
    if (stored) batch += Table(kPersistentTable, false, 0, persistent);
    // The owner table is this process's alone, so whether it exists is known.
    if (owned_) batch += fmt::format("delete table inet {}\n", owner);
    if (dynamic) batch += Table(owner, true, -1, enforced);
    RETURN_IF_ERROR(Run(batch));
    owned_ = dynamic;
    if (!stored) {
      std::error_code error;
      std::filesystem::remove(path_, error);
      seen_ = Current();
      return {};
    }
    RETURN_IF_ERROR(Save(objects));
    seen_ = Current();
    return {};
  }

  Result<> Save(const FilterObjects& objects) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    const std::string temporary = path_ + ".part";
    {
      std::ofstream file(temporary, std::ios::trunc);
      file << Serialize(objects);
      file.flush();
      if (!file) return Errorf("write {}: failed", temporary);
    }
    std::filesystem::rename(temporary, path_, error);
    if (error) return Errorf("rename {}: {}", temporary, error.message());
    return {};
  }

  // What the store file looked like when this process last read or wrote it.
  struct Signature {
    bool exists = false;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;

    bool operator==(const Signature& other) const {
      return exists == other.exists && inode == other.inode && size == other.size &&
             modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
  };

  Signature Current() const {
    struct stat file {};
    if (stat(path_.c_str(), &file) != 0) return {};
    return {.exists = true, .inode = file.st_ino, .modified = file.st_mtim, .size = file.st_size};
  }

  // Takes in the persistent objects that another process left, keeping this one's dynamic ones.
  bool Refresh(FilterObjects& objects) {
    const std::scoped_lock lock(mutex_);
    if (ctx_ == nullptr) return false;
    const Signature now = Current();
    if (now == seen_) return false;
    seen_ = now;
    FilterObjects loaded;
    if (now.exists) {
      std::ifstream file(path_);
      std::stringstream text;
      text << file.rdbuf();
      if (!file || !Deserialize(text.str(), loaded)) return false;
    }
    const auto own = [](const auto& entry) { return entry.second.second == 0; };
    std::erase_if(objects.providers, own);
    std::erase_if(objects.sublayers, own);
    std::erase_if(objects.filters, [&](const auto& entry) {
      if (entry.second.owner != 0) return false;
      objects.keys.erase(entry.second.filter.key);
      return true;
    });
    objects.providers.merge(loaded.providers);
    objects.sublayers.merge(loaded.sublayers);
    objects.next_id = std::max(objects.next_id, loaded.next_id);
    for (auto& [id, stored] : loaded.filters) {
      // Persistent filters are known by their keys; an id that this process uses is renewed.
      const uint64_t kept = objects.filters.contains(id) ? objects.next_id++ : id;
      stored.id = kept;
      objects.keys[stored.filter.key] = kept;
      objects.filters[kept] = std::move(stored);
    }
    return true;
  }

  std::mutex mutex_;
  nft_ctx* ctx_ = nullptr;  // lives as long as the process, and with it the owner table
  Signature seen_;
  bool owned_ = false;
  std::string folder_;
  std::string path_;
  FilterStore store_{[this](const FilterObjects& objects) { return Enforce(objects); },
                     [this](FilterObjects& objects) { return Refresh(objects); }};
};

}  // namespace

FilterEngine& FilterEngine::System() {
  static NftablesEngine engine;
  return engine;
}

}  // namespace brindlex::os
