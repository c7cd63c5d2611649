#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "desktop/service/internal/firewall/rules.h"
#include "desktop/service/internal/platform/filters/firewall_status.h"
#include "os/filtering/engine.h"

// The kill switch's hold on the filtering engine: its two sessions, its provider and sublayer, the
// 512 keys of its persistent filters, and the memory of what it applied. Below this sits only the
// engine's interface; above it, the rule table. Not safe for concurrent use: the platform touches
// it under its own lock, and a console command owns its own.
namespace brindlex::platform {

inline constexpr os::FilterKey kProviderKey{
    0x42524E44, 0x4C58, 0x4E01, {0x9C, 0x1D, 0x0A, 0x4B, 0x1E, 0x5F, 0x70, 0x01}};
inline constexpr os::FilterKey kSublayerKey{
    0x42524E44, 0x4C58, 0x4E02, {0x9C, 0x1D, 0x0A, 0x4B, 0x1E, 0x5F, 0x70, 0x02}};
inline constexpr int kPersistentFilters = 512;

// The key of persistent filter number `i`, 0 to 511.
os::FilterKey PersistentKey(int i);

// "connect v4" and so on for the four layers of the kill switch, and "" for any other.
std::string LayerName(const os::FilterKey& layer);

// Whether `error`, or a cause of it, carries one of the engine's codes.
bool Is(const Error& error, std::initializer_list<os::FilterCode> codes);
template <typename T>
bool Is(const Result<T>& result, std::initializer_list<os::FilterCode> codes) {
  return !result && Is(result.error(), codes);
}

// Whether a session that gave `error` still works: it does when the engine answered with a code of
// its own other than an aborted session.
bool SessionWorks(const Result<>& result);

// What a filter looked like when it was added, for telling drift.
struct Shape {
  std::string layer;
  uint32_t action = 0;
  uint32_t conditions = 0;
  uint32_t flags = 0;

  bool operator==(const Shape&) const = default;
};

// What was asked of the engine.
struct Request {
  std::vector<firewall::Rule> rules;
  bool persistent = false;
  uint64_t tunnel = 0;  // the tunnel adapter's luid; 0 for none

  bool operator==(const Request&) const = default;
};

// One filter to add.
struct Planned {
  firewall::Rule rule;  // with at most one remote prefix and one ICMP type
  os::FilterKey layer;
  uint32_t flags = 0;
};

// The filters that `rules` become, in the order of their numbers.
std::vector<Planned> Plan(std::span<const firewall::Rule> rules, bool tunnel_known,
                          bool persistent);

// What a survey of the filters found.
struct Survey {
  platform::FirewallStatus status;
  bool same = true;  // every filter is there as it was added, and no other under the keys
};

class Wfp {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Both sessions, the persistent one first. Without `own_app`, no application id is learnt: the
  // console commands add no filter.
  static Result<std::unique_ptr<Wfp>> Open(os::FilterEngine& engine, bool own_app);

  // Made by Open.
  Wfp(Key, std::unique_ptr<os::FilterSession> persistent,
      std::unique_ptr<os::FilterSession> dynamic, ByteVector app)
      : persistent_(std::move(persistent)), dynamic_(std::move(dynamic)), app_(std::move(app)) {}
  Wfp(const Wfp&) = delete;
  Wfp& operator=(const Wfp&) = delete;
  ~Wfp() = default;

  // Puts the rules in force in place of the last ones, without a gap. Does nothing for the request
  // that was applied last. After a failure the filters of the last committed transaction hold, and
  // the next call does all its work.
  Result<> Apply(std::span<const firewall::Rule> rules, bool persistent, uint64_t tunnel);

  // Whether that request is the one applied last, so that Apply would do nothing.
  bool Holds(std::span<const firewall::Rule> rules, bool persistent, uint64_t tunnel) const;

  // Reads every filter back. A read error or drift clears what was applied; `drift` says whether
  // there was something applied to clear.
  Result<platform::FirewallStatus> Status(bool& drift);

  // Whether both sessions still answer.
  bool Alive();

  // The persistent store as the console commands report it, and its removal.
  os::FilterSession& persistent() { return *persistent_; }

  // Runs `step` in a transaction on `session`.
  static Result<> Transaction(os::FilterSession& session,
                              const std::function<Result<>(os::FilterSession&)>& step);
  // Empties the 512 persistent keys.
  static Result<> DeletePersistent(os::FilterSession& session);
  // The provider's service name and flags, or nothing when there is none.
  static Result<std::optional<std::pair<std::string, uint32_t>>> ProviderService(
      os::FilterSession& session);

 private:
  struct Added {
    std::vector<uint64_t> ids;
    std::vector<Shape> shapes;
  };

  static Result<> EnsureBase(os::FilterSession& session);
  Result<> Swap(const Request& request);
  Result<> ReplaceDynamic(std::span<const firewall::Rule> rules, uint64_t tunnel);
  Result<> DeleteDynamic(os::FilterSession& session);
  Result<Added> AddRules(os::FilterSession& session, std::span<const firewall::Rule> rules,
                         uint64_t tunnel, bool persistent);
  Result<std::pair<uint64_t, Shape>> AddFilter(os::FilterSession& session, const Planned& planned,
                                               const os::FilterKey& key, uint64_t tunnel);
  Result<Survey> Surveyed();

  std::unique_ptr<os::FilterSession> persistent_;
  std::unique_ptr<os::FilterSession> dynamic_;
  ByteVector app_;
  std::vector<uint64_t> dynamic_ids_;
  bool clean_ = false;
  std::optional<Request> applied_;
  std::vector<Shape> persistent_set_;
  std::vector<Shape> dynamic_set_;
};

}  // namespace brindlex::platform
