#include "brindlewg/device/config_run.h"

#include <algorithm>

#include "base/text.h"

namespace brindlex::device {
namespace {

constexpr size_t kMaxLineLength = 65535;

// Far above any use, and low enough that one initiation's junk stays within a few megabytes.
constexpr uint32_t kMaxJunkCount = 1024;

Result<bool> ParseBool(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};

  if (std::ranges::count(kTrue, text) != 0) return true;
  if (std::ranges::count(kFalse, text) != 0) return false;
  return Errorf("{} is not a boolean", Quote(text));
}

Result<uint32_t> ParseAtMost(size_t limit, std::string_view text) {
  ASSIGN_OR_RETURN(const uint32_t value, ParseDecimal<uint32_t>(text));
  if (value > limit) return Errorf("{} is above the limit of {}", value, limit);
  return value;
}

// For the keys that are commands, whose only value is "true".
Result<> RequireTrue(std::string_view action, std::string_view value) {
  if (value != "true") return Errorf("failed to {}, invalid value: {}", action, value);
  return {};
}

Result<> CheckNoOverlap(const std::array<KindShape, 4>& kinds) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    for (size_t j = i + 1; j < kinds.size(); ++j) {
      if (kinds[i].type.Overlap(kinds[j].type)) return Error("headers must not overlap");
    }
  }
  return {};
}

Result<> CheckPrefixesHoldNonce(const std::array<KindShape, 4>& kinds) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].prefix < kMinMaskedPrefix) {
      return Errorf("S{} must be more then {} to use headerProtection", i + 1, kMinMaskedPrefix);
    }
  }
  return {};
}

}  // namespace

ConfigRun::ConfigRun(Device& device)
    : device_(device),
      core_(device.core_),
      log_(core_.log),
      before_(core_.shaping.Load()),
      staged_kinds_(before_->kinds),
      staged_header_key_(before_->header_key) {}

Result<> ConfigRun::Apply(std::string_view text) {
  const Result<> applied = ApplyLines(text);
  if (applied) return {};

  // Left in force, a reversed pair of junk lengths would make every later text fail as well.
  core_.shaping.Update([this](Shaping& shaping) {
    if (shaping.junk.max >= shaping.junk.min) return;
    shaping.junk.min = before_->junk.min;
    shaping.junk.max = before_->junk.max;
  });

  const Error& error = applied.error();
  return error.As<IPCError>() ? error : IPCError::Make(IPCError::kInvalid, error);
}

Result<> ConfigRun::ApplyLines(std::string_view text) {
  Result<> read;
  while (!text.empty()) {
    const auto [first, rest] = Cut(text, "\n").value_or(std::pair(text, std::string_view()));
    const std::string_view line = TrimSuffix(first, "\r");
    text = rest;

    if (line.empty()) break;
    if (line.size() > kMaxLineLength) {
      read = IPCError::Make(IPCError::kIO, Error("failed to read input: line too long"));
      break;
    }

    const auto pair = Cut(line, "=");
    if (!pair) {
      return IPCError::Make(IPCError::kProtocol, Errorf("failed to parse line {}", Quote(line)));
    }

    const auto [key, value] = *pair;
    if (key == "public_key") {
      FinishSection();
      RETURN_IF_ERROR(OpenSection(value));
    } else {
      RETURN_IF_ERROR(section_ ? SetPeerKey(key, value) : SetDeviceKey(key, value));
    }
  }

  RETURN_IF_ERROR(Merge().Wrap("failed to merge with device"));
  FinishSection();
  return read;
}

Result<> ConfigRun::SetDeviceKey(std::string_view key, std::string_view value) {
  if (key == "listen_port") return SetListenPort(value);
  if (key == "fwmark") return SetMark(value);

  if (key == "private_key") {
    ASSIGN_OR_RETURN(const NoisePrivateKey private_key,
                     PrivateKeyFromMaybeZeroHex(value).Wrap("failed to set private_key"));
    log_.Verbosef("UAPI: Updating private key");
    device_.SetPrivateKeyLocked(private_key);
    return {};
  }

  if (key == "replace_peers") {
    RETURN_IF_ERROR(RequireTrue("set replace_peers", value));
    log_.Verbosef("UAPI: Removing all peers");
    device_.RemoveAllPeersLocked();
    return {};
  }

  if (key == "disable_cookies") {
    ASSIGN_OR_RETURN(device_.disable_cookies_,
                     ParseBool(value).Wrap("failed to parse disable cookies"));
    log_.Verbosef("UAPI: Updating disable cookies");
    return {};
  }

  const auto* timing = std::ranges::find(kTimingKeys, key, &TimingKey::key);
  if (timing == kTimingKeys.end()) return SetShapingKey(key, value);

  const std::string failure = fmt::format("failed to parse {}", timing->words);
  ASSIGN_OR_RETURN(core_.timings.*timing->setting, UintRange::FromString(value).Wrap(failure));
  log_.Verbosef("UAPI: Updating {}", timing->words);
  return {};
}

Result<> ConfigRun::SetListenPort(std::string_view value) {
  ASSIGN_OR_RETURN(device_.port_,
                   ParseDecimal<uint16_t>(value).Wrap("failed to parse listen_port"));
  log_.Verbosef("UAPI: Updating listen port");

  const Result<> bound = device_.BindUpdateLocked().Wrap("failed to set listen_port");
  if (!bound) return IPCError::Make(IPCError::kPortInUse, bound.error());
  return {};
}

Result<> ConfigRun::SetMark(std::string_view value) {
  ASSIGN_OR_RETURN(const uint32_t mark, ParseDecimal<uint32_t>(value).Wrap("invalid fwmark"));
  log_.Verbosef("UAPI: Updating fwmark");

  const Result<> marked = device_.BindSetMarkLocked(mark).Wrap("failed to update fwmark");
  if (!marked) return IPCError::Make(IPCError::kPortInUse, marked.error());
  return {};
}

Result<> ConfigRun::SetShapingKey(std::string_view key, std::string_view value) {
  if (key == "jc" || key == "jmin" || key == "jmax") return SetJunk(key, value);

  if (key == "header_protection_key") {
    ASSIGN_OR_RETURN(staged_header_key_,
                     KeyFromHex(value).Wrap("failed to set header_protection_key"));
    return {};
  }

  if (key == "content_padding_addition") {
    ASSIGN_OR_RETURN(const UintRange range,
                     UintRange::FromString(value).Wrap("failed to parse content_padding_addition"));
    log_.Verbosef("UAPI: Updating content padding addition");
    core_.shaping.Update([range](Shaping& shaping) { shaping.content_padding = range; });
    return {};
  }

  if (key == "random_trailers") {
    ASSIGN_OR_RETURN(const bool on, ParseBool(value).Wrap("failed to parse random trailers"));
    log_.Verbosef("UAPI: Updating random trailers");
    core_.shaping.Update([on](Shaping& shaping) { shaping.random_trailers = on; });
    return {};
  }

  if (key.size() == 2 && Contains("shi", key.substr(0, 1))) {
    const size_t count = key[0] == 'i' ? before_->special_packets.size() : staged_kinds_.size();
    const size_t number = ParseInt<size_t>(key.substr(1)).value_or(0);
    if (number >= 1 && number <= count) return SetNumberedKey(key[0], number, value);
  }
  return Errorf("invalid UAPI device key: {}", key);
}

Result<> ConfigRun::SetJunk(std::string_view key, std::string_view value) {
  struct JunkKey {
    std::string_view key;
    std::string_view word;
    uint32_t Junk::*field;
    size_t limit;
  };
  static constexpr std::array<JunkKey, 3> kKeys = {{
      {"jc", "count", &Junk::count, kMaxJunkCount},
      {"jmin", "min", &Junk::min, conn::kMaxDatagramSize},
      {"jmax", "max", &Junk::max, conn::kMaxDatagramSize + 1},
  }};
  const JunkKey& junk = *std::ranges::find(kKeys, key, &JunkKey::key);

  ASSIGN_OR_RETURN(const uint32_t number,
                   ParseAtMost(junk.limit, value).Wrap(fmt::format("failed to parse {}", key)));
  log_.Verbosef("UAPI: Updating junk {}", junk.word);
  core_.shaping.Update([&](Shaping& shaping) { shaping.junk.*junk.field = number; });
  return {};
}

// s1 to s4, h1 to h4 and i1 to i5.
Result<> ConfigRun::SetNumberedKey(char letter, size_t number, std::string_view value) {
  const size_t index = number - 1;

  if (letter == 's') {
    const size_t room = conn::kMaxDatagramSize - MessageSize(kMessageKinds[index]);
    ASSIGN_OR_RETURN(staged_kinds_[index].prefix,
                     ParseAtMost(room, value).Wrap(fmt::format("failed to parse s{}", number)));
  } else if (letter == 'h') {
    ASSIGN_OR_RETURN(staged_kinds_[index].type,
                     UintRange::FromString(value).Wrap(fmt::format("failed to parse H{}", number)));
  } else {
    ASSIGN_OR_RETURN(const std::optional<ObfChain> chain,
                     ObfChain::Parse(value).Wrap(fmt::format("failed to parse I{}", number)));
    core_.shaping.Update([&](Shaping& shaping) { shaping.special_packets[index] = chain; });
  }
  return {};
}

Result<> ConfigRun::Merge() {
  const Junk junk = core_.shaping.Load()->junk;
  if (junk.max < junk.min) return Error("jmax must not be below jmin");
  RETURN_IF_ERROR(CheckNoOverlap(staged_kinds_));

  // The type ranges come into force even when the prefixes and the key cannot.
  Result<> maskable =
      staged_header_key_.IsZero() ? Result<>() : CheckPrefixesHoldNonce(staged_kinds_);
  core_.shaping.Update([&](Shaping& shaping) {
    for (size_t i = 0; i < staged_kinds_.size(); ++i) {
      shaping.kinds[i].type = staged_kinds_[i].type;
      if (maskable) shaping.kinds[i].prefix = staged_kinds_[i].prefix;
    }
    if (maskable) shaping.header_key = staged_header_key_;
  });

  for (size_t n = 1; n <= staged_kinds_.size(); ++n) log_.Verbosef("UAPI: Updating h{} padding", n);
  if (!maskable) return maskable;
  for (size_t n = 1; n <= staged_kinds_.size(); ++n) log_.Verbosef("UAPI: Updating s{} padding", n);
  log_.Verbosef("UAPI: Updating header protection key");
  return {};
}

Result<> ConfigRun::OpenSection(std::string_view value) {
  ASSIGN_OR_RETURN(const NoisePublicKey key,
                   KeyFromHex(value).Wrap("failed to get peer by public key"));
  Section& section = section_.emplace(Section{.peer = nullptr, .name = "peer(ignored)"});
  if (key == device_.identity().public_key) return {};

  section.peer = device_.LookupPeer(key);
  if (!section.peer) {
    ASSIGN_OR_RETURN(section.peer, device_.NewPeerLocked(key).Wrap("failed to create new peer"));
    section.created = true;
    log_.Verbosef("{} - UAPI: Created", section.peer->String());
  }
  section.name = section.peer->String();
  return {};
}

Result<> ConfigRun::SetPeerKey(std::string_view key, std::string_view value) {
  Peer* const peer = section_->peer.get();
  const std::string& name = section_->name;

  if (key == "allowed_ip") return SetAllowedIP(value);

  if (key == "update_only") {
    RETURN_IF_ERROR(RequireTrue("set update only", value));
    if (section_->created) RemovePeer();
  } else if (key == "remove") {
    RETURN_IF_ERROR(RequireTrue("set remove", value));
    if (peer) log_.Verbosef("{} - UAPI: Removing", name);
    RemovePeer();
  } else if (key == "preshared_key") {
    log_.Verbosef("{} - UAPI: Updating preshared key", name);
    ASSIGN_OR_RETURN(const auto preshared, KeyFromHex(value).Wrap("failed to set preshared key"));
    if (peer) peer->SetPresharedKey(preshared);
  } else if (key == "endpoint") {
    log_.Verbosef("{} - UAPI: Updating endpoint", name);
    const std::string failure = fmt::format("failed to set endpoint {}", value);
    ASSIGN_OR_RETURN(const auto endpoint, conn::ParseEndpoint(value).Wrap(failure));
    if (peer) peer->SetEndpoint(endpoint);
  } else if (key == "persistent_keepalive_interval") {
    log_.Verbosef("{} - UAPI: Updating persistent keepalive interval", name);
    constexpr std::string_view kFailure = "failed to set persistent keepalive interval";
    ASSIGN_OR_RETURN(const UintRange interval, UintRange::FromString(value).Wrap(kFailure));
    const bool was_off = peer && peer->SwapPersistentKeepalive(interval).IsZero();
    section_->keepalive_now = was_off && !interval.IsZero();
  } else if (key == "replace_allowed_ips") {
    log_.Verbosef("{} - UAPI: Removing all allowedips", name);
    RETURN_IF_ERROR(RequireTrue("replace allowedips", value));
    if (peer) core_.allowed_ips.RemoveByPeer(*peer);
  } else if (key == "protocol_version") {
    if (value != "1") return Errorf("invalid protocol version: {}", value);
  } else {
    return Errorf("invalid UAPI peer key: {}", key);
  }
  return {};
}

Result<> ConfigRun::SetAllowedIP(std::string_view value) {
  const bool remove = value.starts_with('-');
  log_.Verbosef("{} - UAPI: {} allowedip", section_->name, remove ? "Removing" : "Adding");
  ASSIGN_OR_RETURN(const Prefix prefix,
                   Prefix::Parse(TrimPrefix(value, "-")).Wrap("failed to set allowed ip"));
  if (!section_->peer) return {};

  if (remove) {
    core_.allowed_ips.Remove(prefix, *section_->peer);
  } else {
    core_.allowed_ips.Insert(prefix, section_->peer);
  }
  return {};
}

void ConfigRun::RemovePeer() {
  if (section_->peer) device_.RemovePeerLocked(section_->peer->public_key());
  section_->peer.reset();
}

void ConfigRun::FinishSection() {
  if (!section_ || !section_->peer) return;
  Peer& peer = *section_->peer;

  if (section_->created && device_.broken_roaming_) peer.DisableRoaming();
  if (!core_.IsUp()) return;

  peer.Start();
  if (section_->keepalive_now) peer.SendKeepalive();
  peer.SendStagedPackets();
}

}  // namespace brindlex::device
