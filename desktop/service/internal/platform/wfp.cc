#include "desktop/service/internal/platform/wfp.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace brindlex::platform {
namespace {

using os::FilterCode;
using os::FilterKey;

constexpr std::string_view kName = "Brindlex";
constexpr std::string_view kDescription = "Brindlex kill switch";
constexpr std::chrono::milliseconds kTransactionWait{10000};
constexpr uint16_t kSublayerWeight = 0xFFFF;
constexpr uint32_t kEngineFacility = 0x8032;
constexpr uint32_t kComparedFlags =
    os::kFilterPersistent | os::kFilterBootTime | os::kFilterDisabled;

struct LayerTest {
  FilterKey layer;
  bool (*holds)(const firewall::Rule&);
};

// In the order of the filters' numbers.
constexpr LayerTest kLayers[] = {
    {os::kLayerConnectV4, [](const firewall::Rule& rule) { return rule.out && rule.v4; }},
    {os::kLayerConnectV6, [](const firewall::Rule& rule) { return rule.out && rule.v6; }},
    {os::kLayerAcceptV4, [](const firewall::Rule& rule) { return rule.in && rule.v4; }},
    {os::kLayerAcceptV6, [](const firewall::Rule& rule) { return rule.in && rule.v6; }},
};

Result<std::unique_ptr<os::FilterSession>> OpenEngine(os::FilterEngine& engine, bool dynamic) {
  return engine
      .Open({.name = std::string(kName), .dynamic = dynamic, .transaction_wait = kTransactionWait})
      .Wrap("platform: open the filtering engine");
}

bool UnconditionalBlock(const Shape& shape) {
  return shape.action == os::kActionBlock && shape.conditions == 0 &&
         (shape.flags & (os::kFilterBootTime | os::kFilterDisabled)) == 0;
}

Shape ShapeOf(const os::FilterSummary& filter) {
  return {.layer = LayerName(filter.layer),
          .action = filter.action,
          .conditions = filter.conditions,
          .flags = filter.flags};
}

bool SameShape(const Shape& found, const Shape& added) {
  return found.layer == added.layer && found.action == added.action &&
         found.conditions == added.conditions &&
         (found.flags & kComparedFlags) == (added.flags & kComparedFlags);
}

// Not found is no error: the answer is then empty.
Result<std::optional<Shape>> Read(const Result<os::FilterSummary>& got) {
  if (Is(got, {FilterCode::kFilterNotFound})) return std::nullopt;
  if (!got) return got.error();
  return ShapeOf(*got);
}

}  // namespace

FilterKey PersistentKey(int i) {
  CHECK(i >= 0 && i < kPersistentFilters);
  FilterKey key{0x42524E44, 0x4C58, 0x4E03, {0x9C, 0x1D, 0x0A, 0x4B, 0x1E, 0x5F, 0x00, 0x00}};
  key.data4[6] = static_cast<uint8_t>(i >> 8);
  key.data4[7] = static_cast<uint8_t>(i);
  return key;
}

std::string LayerName(const FilterKey& layer) {
  if (layer == os::kLayerConnectV4) return "connect v4";
  if (layer == os::kLayerConnectV6) return "connect v6";
  if (layer == os::kLayerAcceptV4) return "accept v4";
  if (layer == os::kLayerAcceptV6) return "accept v6";
  return "";
}

bool Is(const Error& error, std::initializer_list<FilterCode> codes) {
  const std::optional<uint32_t> code = error.code();
  return code && std::ranges::any_of(codes, [&](FilterCode wanted) {
           return static_cast<uint32_t>(wanted) == *code;
         });
}

bool SessionWorks(const Result<>& result) {
  if (result) return true;
  const std::optional<uint32_t> code = result.error().code();
  return code && (*code >> 16) == kEngineFacility &&
         *code != static_cast<uint32_t>(FilterCode::kSessionAborted);
}

std::vector<Planned> Plan(std::span<const firewall::Rule> rules, bool tunnel_known,
                          bool persistent) {
  std::vector<Planned> plan;
  for (const firewall::Rule& rule : firewall::Single(rules)) {
    if (rule.on == firewall::Interface::kTunnel && !tunnel_known) continue;
    for (const LayerTest& layer : kLayers) {
      if (!layer.holds(rule)) continue;
      if (!persistent) {
        plan.push_back({.rule = rule, .layer = layer.layer, .flags = 0});
        continue;
      }
      plan.push_back({.rule = rule, .layer = layer.layer, .flags = os::kFilterPersistent});
      if (rule.boot)
        plan.push_back({.rule = rule, .layer = layer.layer, .flags = os::kFilterBootTime});
    }
  }
  return plan;
}

Result<std::unique_ptr<Wfp>> Wfp::Open(os::FilterEngine& engine, bool own_app) {
  RETURN_IF_ERROR(engine.Load().Wrap("platform: the filtering platform"));
  ASSIGN_OR_RETURN(auto persistent, OpenEngine(engine, false));
  ASSIGN_OR_RETURN(auto dynamic, OpenEngine(engine, true));
  ByteVector app;
  if (own_app) {
    ASSIGN_OR_RETURN(app, engine.OwnAppId().Wrap("platform: the service's application id"));
  }
  return std::make_unique<Wfp>(Key{}, std::move(persistent), std::move(dynamic), std::move(app));
}

Result<> Wfp::Transaction(os::FilterSession& session,
                          const std::function<Result<>(os::FilterSession&)>& step) {
  RETURN_IF_ERROR(session.Begin().Wrap("platform: firewall transaction"));
  if (Result<> done = step(session); !done) {
    session.Abort().IgnoreError();
    return done;
  }
  if (Result<> committed = session.Commit(); !committed) {
    session.Abort().IgnoreError();
    return committed.error().Wrap("platform: firewall commit");
  }
  return {};
}

Result<> Wfp::EnsureBase(os::FilterSession& session) {
  const Result<> provider = session.AddProvider({
      .key = kProviderKey,
      .name = std::string(kName),
      .description = std::string(kDescription),
      .flags = os::kProviderPersistent,
      .service_name = std::string(kName),
  });
  if (!provider && !Is(provider, {FilterCode::kAlreadyExists})) {
    return provider.error().Wrap("platform: add the firewall provider");
  }
  const Result<> sublayer = session.AddSublayer({
      .key = kSublayerKey,
      .name = std::string(kName),
      .description = std::string(kDescription),
      .flags = os::kSublayerPersistent,
      .provider = kProviderKey,
      .weight = kSublayerWeight,
  });
  if (!sublayer && !Is(sublayer, {FilterCode::kAlreadyExists})) {
    return sublayer.error().Wrap("platform: add the firewall sublayer");
  }
  return {};
}

Result<std::optional<std::pair<std::string, uint32_t>>> Wfp::ProviderService(
    os::FilterSession& session) {
  const Result<os::FilterProvider> provider = session.GetProvider(kProviderKey);
  if (Is(provider, {FilterCode::kProviderNotFound})) return std::nullopt;
  if (!provider) return provider.error().Wrap("platform: read the firewall provider");
  return std::pair(provider->service_name, provider->flags);
}

bool Wfp::Alive() {
  for (os::FilterSession* session : {persistent_.get(), dynamic_.get()}) {
    const Result<os::FilterSublayer> read = session->GetSublayer(kSublayerKey);
    if (!read && !SessionWorks(Result<>(read.error()))) return false;
  }
  return true;
}

Result<> Wfp::Apply(std::span<const firewall::Rule> rules, bool persistent, uint64_t tunnel) {
  Request request{
      .rules = {rules.begin(), rules.end()}, .persistent = persistent, .tunnel = tunnel};
  if (applied_ == request) return {};

  applied_.reset();
  if (!request.rules.empty()) RETURN_IF_ERROR(Transaction(*persistent_, EnsureBase));
  RETURN_IF_ERROR(Swap(request));
  applied_ = std::move(request);
  return {};
}

bool Wfp::Holds(std::span<const firewall::Rule> rules, bool persistent, uint64_t tunnel) const {
  return applied_ && applied_->persistent == persistent && applied_->tunnel == tunnel &&
         std::ranges::equal(applied_->rules, rules);
}

Result<> Wfp::Swap(const Request& request) {
  if (request.persistent) {
    clean_ = false;
    // The deletions and the additions take effect at once: no moment is without filters.
    std::vector<Shape> shapes;
    RETURN_IF_ERROR(Transaction(*persistent_, [&](os::FilterSession& session) -> Result<> {
      RETURN_IF_ERROR(DeletePersistent(session));
      ASSIGN_OR_RETURN(Added added, AddRules(session, request.rules, request.tunnel, true));
      shapes = std::move(added.shapes);
      return {};
    }));
    persistent_set_ = std::move(shapes);
    return ReplaceDynamic({}, 0);
  }

  RETURN_IF_ERROR(ReplaceDynamic(request.rules, request.tunnel));
  if (!clean_) {
    RETURN_IF_ERROR(Transaction(*persistent_, DeletePersistent));
    clean_ = true;
    persistent_set_.clear();
  }
  return {};
}

Result<> Wfp::ReplaceDynamic(std::span<const firewall::Rule> rules, uint64_t tunnel) {
  const std::vector<uint64_t> remembered = dynamic_ids_;
  Added added;
  const Result<> replaced = Transaction(*dynamic_, [&](os::FilterSession& session) -> Result<> {
    RETURN_IF_ERROR(DeleteDynamic(session));
    ASSIGN_OR_RETURN(added, AddRules(session, rules, tunnel, false));
    return {};
  });
  if (!replaced) {
    // The transaction was aborted, so the old filters are still there.
    dynamic_ids_ = remembered;
    return replaced;
  }
  dynamic_ids_ = std::move(added.ids);
  dynamic_set_ = std::move(added.shapes);
  return {};
}

Result<> Wfp::DeletePersistent(os::FilterSession& session) {
  for (int i = 0; i < kPersistentFilters; ++i) {
    const Result<> deleted = session.DeleteFilterByKey(PersistentKey(i));
    if (!deleted && !Is(deleted, {FilterCode::kFilterNotFound})) {
      return deleted.error().Wrap("platform: delete a firewall filter");
    }
  }
  return {};
}

Result<> Wfp::DeleteDynamic(os::FilterSession& session) {
  for (const uint64_t id : dynamic_ids_) {
    const Result<> deleted = session.DeleteFilterById(id);
    if (!deleted && !Is(deleted, {FilterCode::kFilterNotFound})) {
      return deleted.error().Wrap("platform: delete a firewall filter");
    }
  }
  dynamic_ids_.clear();
  return {};
}

Result<Wfp::Added> Wfp::AddRules(os::FilterSession& session, std::span<const firewall::Rule> rules,
                                 uint64_t tunnel, bool persistent) {
  const std::vector<Planned> plan = Plan(rules, tunnel != 0, persistent);
  if (persistent && plan.size() > kPersistentFilters) {
    return Error("platform: too many firewall filters");
  }
  Added added;
  for (size_t i = 0; i < plan.size(); ++i) {
    const FilterKey key = persistent ? PersistentKey(static_cast<int>(i)) : FilterKey{};
    ASSIGN_OR_RETURN(auto filter, AddFilter(session, plan[i], key, tunnel)
                                      .Wrap(fmt::format("platform: add firewall filter {}",
                                                        Quote(plan[i].rule.name))));
    added.ids.push_back(filter.first);
    added.shapes.push_back(std::move(filter.second));
  }
  return added;
}

Result<std::pair<uint64_t, Shape>> Wfp::AddFilter(os::FilterSession& session,
                                                  const Planned& planned, const FilterKey& key,
                                                  uint64_t tunnel) {
  const firewall::Rule& rule = planned.rule;
  if (rule.icmp_types.size() > 1 || rule.remote.size() > 1) {
    return Error("platform: a rule with alternatives");
  }

  std::vector<os::FilterCondition> conditions;
  if (rule.on == firewall::Interface::kLoopback) conditions.emplace_back(os::match::Loopback{});
  if (rule.on == firewall::Interface::kTunnel) {
    conditions.emplace_back(os::match::LocalInterface{tunnel});
  }
  if (rule.proto != firewall::Proto::kAny) {
    conditions.emplace_back(os::match::Protocol{static_cast<uint8_t>(rule.proto)});
  }
  if (rule.remote_port != 0) conditions.emplace_back(os::match::RemotePort{rule.remote_port});
  if (rule.local_port != 0) conditions.emplace_back(os::match::LocalPort{rule.local_port});
  // In these layers the ICMP type sits where the local port does.
  if (!rule.icmp_types.empty()) conditions.emplace_back(os::match::LocalPort{rule.icmp_types[0]});
  if (!rule.remote.empty()) conditions.emplace_back(os::match::RemoteAddress{rule.remote[0]});
  if (rule.service_only) conditions.emplace_back(os::match::Application{app_});

  const std::string name = fmt::format("{}: {}", kName, rule.name);
  const os::Filter filter{
      .key = key,
      .name = name,
      .flags = planned.flags,
      .provider = kProviderKey,
      .layer = planned.layer,
      .sublayer = kSublayerKey,
      .weight = rule.weight,
      .conditions = std::move(conditions),
      .action = rule.permit ? os::kActionPermit : os::kActionBlock,
  };
  ASSIGN_OR_RETURN(const uint64_t id, session.AddFilter(filter));
  return std::pair(id, Shape{.layer = LayerName(planned.layer),
                             .action = filter.action,
                             .conditions = static_cast<uint32_t>(filter.conditions.size()),
                             .flags = planned.flags});
}

Result<Survey> Wfp::Surveyed() {
  Survey survey;
  bool v4_blocked = false;
  bool v6_blocked = false;
  const auto note = [&](const std::optional<Shape>& found, const Shape* added) {
    if (!found) {
      if (added != nullptr) survey.same = false;
      return;
    }
    if (added == nullptr || !SameShape(*found, *added)) survey.same = false;
    if (UnconditionalBlock(*found)) {
      v4_blocked |= found->layer == "connect v4";
      v6_blocked |= found->layer == "connect v6";
    }
  };

  for (int i = 0; i < kPersistentFilters; ++i) {
    ASSIGN_OR_RETURN(const std::optional<Shape> found,
                     Read(persistent_->GetFilterByKey(PersistentKey(i))));
    survey.status.persistent |= found.has_value();
    note(found, static_cast<size_t>(i) < persistent_set_.size() ? &persistent_set_[i] : nullptr);
  }
  for (size_t j = 0; j < dynamic_set_.size(); ++j) {
    ASSIGN_OR_RETURN(const std::optional<Shape> found,
                     Read(dynamic_->GetFilterById(dynamic_ids_[j])));
    note(found, &dynamic_set_[j]);
  }
  survey.status.blocked = v4_blocked && v6_blocked;
  return survey;
}

Result<platform::FirewallStatus> Wfp::Status(bool& drift) {
  const Result<Survey> survey = Surveyed();
  drift = false;
  if (!survey || !survey->same) {
    drift = applied_.has_value();
    applied_.reset();
  }
  if (!survey) return survey.error().Wrap("platform: read a firewall filter");
  return survey->status;
}

}  // namespace brindlex::platform
