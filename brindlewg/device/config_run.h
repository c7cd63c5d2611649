#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "brindlewg/device/device.h"

namespace brindlex::device {

// A key of the text interface that sets one of the protocol's times.
struct TimingKey {
  std::string_view key;
  std::string_view words;  // as logs and errors name it
  AtomicUintRange Timings::*setting;
};

inline constexpr std::array<TimingKey, 5> kTimingKeys = {{
    {"rekey_after_time", "rekey after time", &Timings::rekey_after_time},
    {"rekey_timeout", "rekey timeout", &Timings::rekey_timeout},
    {"reject_after_time", "reject after time", &Timings::reject_after_time},
    {"keepalive_timeout", "keepalive timeout", &Timings::keepalive_timeout},
    {"max_handshake_attempts", "max handshake attempts", &Timings::max_handshake_attempts},
}};

// Applies one configuration text to a device, whose control mutex the caller holds throughout.
//
// Most keys act as they are read. The type ranges, the prefixes and the header key are only valid
// together, so they are staged and checked once the text has ended.
class ConfigRun {
 public:
  explicit ConfigRun(Device& device);

  // Fails with an IPCError.
  Result<> Apply(std::string_view text);

 private:
  // The lines from one "public_key" to the next.
  struct Section {
    std::shared_ptr<Peer> peer;  // null when the lines are checked but change nothing
    std::string name;
    bool created = false;
    bool keepalive_now = false;
  };

  Result<> ApplyLines(std::string_view text);

  Result<> SetDeviceKey(std::string_view key, std::string_view value);
  Result<> SetListenPort(std::string_view value);
  Result<> SetMark(std::string_view value);
  Result<> SetShapingKey(std::string_view key, std::string_view value);
  Result<> SetJunk(std::string_view key, std::string_view value);
  Result<> SetNumberedKey(char letter, size_t number, std::string_view value);
  Result<> Merge();

  Result<> OpenSection(std::string_view value);
  Result<> SetPeerKey(std::string_view key, std::string_view value);
  Result<> SetAllowedIP(std::string_view value);
  void RemovePeer();
  void FinishSection();

  Device& device_;
  Core& core_;
  const Logger& log_;
  const std::shared_ptr<const Shaping> before_;

  std::array<KindShape, 4> staged_kinds_;
  HeaderCipherKey staged_header_key_;
  std::optional<Section> section_;
};

}  // namespace brindlex::device
