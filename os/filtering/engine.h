#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/ip.h"

// The system's packet filter, shaped like the Windows Filtering Platform. Filters judge whole
// connections; of those that match, the heaviest decides, and with none the connection is allowed.
// Connections that exist already are judged again when the filters change.
namespace brindlex::os {

// The key of an object in the engine: a GUID.
struct FilterKey {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  // In braces and upper case.
  std::string String() const;

  auto operator<=>(const FilterKey&) const = default;
};

// The layers that judge connections which the machine opens, and which it accepts.
inline constexpr FilterKey kLayerConnectV4{
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr FilterKey kLayerConnectV6{
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr FilterKey kLayerAcceptV4{
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr FilterKey kLayerAcceptV6{
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

inline constexpr uint32_t kActionBlock = 0x1001;
inline constexpr uint32_t kActionPermit = 0x1002;

inline constexpr uint32_t kFilterPersistent = 0x01;
inline constexpr uint32_t kFilterBootTime = 0x02;
inline constexpr uint32_t kFilterDisabled = 0x20;  // set by the engine
inline constexpr uint32_t kFilterIndexed = 0x40;   // likewise

inline constexpr uint32_t kProviderPersistent = 0x01;
inline constexpr uint32_t kProviderDisabled = 0x10;  // set by the engine
inline constexpr uint32_t kSublayerPersistent = 0x01;

// The engine's own result codes, as Error::code gives them.
enum class FilterCode : uint32_t {
  kFilterNotFound = 0x80320003,
  kProviderNotFound = 0x80320005,
  kSublayerNotFound = 0x80320007,
  kAlreadyExists = 0x80320009,
  kInUse = 0x8032000A,
  kDynamicSession = 0x8032000B,
  kNoTransaction = 0x8032000D,
  kTransactionInProgress = 0x8032000E,
  kSessionAborted = 0x80320010,
  kTimeout = 0x80320012,
  kInvalidWeight = 0x80320025,
  kInvalidParameter = 0x80320035,
};

template <typename T>
bool FailedWith(const Result<T>& result, FilterCode code) {
  return !result && result.error().code() == static_cast<uint32_t>(code);
}

// What a filter can ask of a connection.
namespace match {

struct Loopback {};
struct LocalInterface {
  uint64_t luid;
};
struct Protocol {
  uint8_t number;
};
struct RemotePort {
  uint16_t port;
};
struct LocalPort {
  uint16_t port;  // for ICMP, the type
};
struct RemoteAddress {
  Prefix prefix;
};
struct Application {
  ByteVector id;
};

}  // namespace match

using FilterCondition =
    std::variant<match::Loopback, match::LocalInterface, match::Protocol, match::RemotePort,
                 match::LocalPort, match::RemoteAddress, match::Application>;

// The owner of a set of filters.
struct FilterProvider {
  FilterKey key;
  std::string name;
  std::string description;
  uint32_t flags = 0;
  std::string service_name;
};

// A set of filters that are weighed against each other.
struct FilterSublayer {
  FilterKey key;
  std::string name;
  std::string description;
  uint32_t flags = 0;
  FilterKey provider;
  uint16_t weight = 0;
};

struct Filter {
  FilterKey key;     // the engine chooses one if this is zero
  std::string name;  // its description too
  uint32_t flags = 0;
  FilterKey provider;
  FilterKey layer;
  FilterKey sublayer;
  uint8_t weight = 0;                       // 0 to 15
  std::vector<FilterCondition> conditions;  // all must hold
  uint32_t action = kActionBlock;
};

// What is read back of a filter, which may be anybody's.
struct FilterSummary {
  FilterKey key;
  std::string name;
  uint32_t flags = 0;
  FilterKey layer;
  uint32_t conditions = 0;
  uint32_t action = 0;
};

// A connection to the engine, closed on destruction. One thread at a time.
class FilterSession {
 public:
  virtual ~FilterSession() = default;

  // The changes of a transaction take effect at once or not at all. The engine runs one at a time;
  // a change outside any is a transaction of its own.
  virtual Result<> Begin() = 0;
  virtual Result<> Commit() = 0;
  virtual Result<> Abort() = 0;

  virtual Result<> AddProvider(const FilterProvider& provider) = 0;
  virtual Result<> DeleteProvider(const FilterKey& key) = 0;
  virtual Result<FilterProvider> GetProvider(const FilterKey& key) = 0;

  virtual Result<> AddSublayer(const FilterSublayer& sublayer) = 0;
  virtual Result<> DeleteSublayer(const FilterKey& key) = 0;
  virtual Result<FilterSublayer> GetSublayer(const FilterKey& key) = 0;

  // Returns the filter's id.
  virtual Result<uint64_t> AddFilter(const Filter& filter) = 0;
  virtual Result<> DeleteFilterById(uint64_t id) = 0;
  virtual Result<> DeleteFilterByKey(const FilterKey& key) = 0;
  virtual Result<FilterSummary> GetFilterById(uint64_t id) = 0;
  virtual Result<FilterSummary> GetFilterByKey(const FilterKey& key) = 0;
};

struct FilterSessionOptions {
  std::string name;  // its description too

  // The session's filters end with it, however its process ends.
  bool dynamic = false;

  // How long Begin waits for another session's transaction.
  std::chrono::milliseconds transaction_wait{0};
};

// Safe on any thread. It must outlive its sessions.
class FilterEngine {
 public:
  // The machine's engine, which lives as long as the process.
  static FilterEngine& System();

  virtual ~FilterEngine() = default;

  // Finds the engine's library. Nothing else may be called until this has succeeded.
  virtual Result<> Load() = 0;

  virtual Result<std::unique_ptr<FilterSession>> Open(const FilterSessionOptions& options) = 0;

  // What match::Application knows the running program by.
  virtual Result<ByteVector> OwnAppId() = 0;
};

}  // namespace brindlex::os
