// The text interface: its entry points, the dump and the framed stream form.

#include <istream>
#include <ostream>

#include "base/codec.h"
#include "base/text.h"
#include "brindlewg/device/config_run.h"
#include "brindlewg/device/device.h"

namespace brindlex::device {
namespace {

// Collects "key=value" lines.
class Dump {
 public:
  template <typename Value>
  void Add(std::string_view key, const Value& value) {
    fmt::format_to(std::back_inserter(text_), "{}={}\n", key, value);
  }

  void AddIfSet(std::string_view key, uint32_t number) {
    if (number != 0) Add(key, number);
  }
  void AddIfSet(std::string_view key, UintRange range) {
    if (!range.IsZero()) Add(key, range.ToString());
  }
  void AddIfSet(std::string_view key, const crypto::Secret<32>& secret) {
    if (!secret.IsZero()) Add(key, HexEncode(secret));
  }

  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

void DumpShaping(Dump& dump, const Shaping& shaping) {
  dump.AddIfSet("jc", shaping.junk.count);
  dump.AddIfSet("jmin", shaping.junk.min);
  dump.AddIfSet("jmax", shaping.junk.max);

  for (size_t i = 0; i < shaping.kinds.size(); ++i) {
    dump.AddIfSet(fmt::format("s{}", i + 1), shaping.kinds[i].prefix);
  }
  for (size_t i = 0; i < shaping.kinds.size(); ++i) {
    dump.AddIfSet(fmt::format("h{}", i + 1), shaping.kinds[i].type);
  }
  for (size_t i = 0; i < shaping.special_packets.size(); ++i) {
    const std::optional<ObfChain>& chain = shaping.special_packets[i];
    if (chain) dump.Add(fmt::format("i{}", i + 1), chain->spec());
  }

  dump.AddIfSet("header_protection_key", shaping.header_key);
  dump.AddIfSet("content_padding_addition", shaping.content_padding);
}

void DumpPeer(Dump& dump, const Peer& peer, const AllowedIPs& allowed_ips) {
  dump.Add("public_key", HexEncode(peer.public_key()));
  dump.Add("preshared_key", HexEncode(peer.preshared_key()));
  dump.Add("protocol_version", 1);
  if (const auto endpoint = peer.endpoint()) dump.Add("endpoint", *endpoint);

  const Duration last_handshake = peer.last_handshake().time_since_epoch();
  dump.Add("last_handshake_time_sec", last_handshake / 1s);
  dump.Add("last_handshake_time_nsec", (last_handshake % 1s).count());
  dump.Add("tx_bytes", peer.tx_bytes());
  dump.Add("rx_bytes", peer.rx_bytes());

  dump.AddIfSet("persistent_keepalive_interval", peer.persistent_keepalive_interval());
  for (const Prefix& prefix : allowed_ips.EntriesForPeer(peer)) dump.Add("allowed_ip", prefix);
}

}  // namespace

Result<> Device::IpcSet(std::string_view text) {
  const std::lock_guard lock(control_mutex_);
  Result<> applied = ConfigRun(*this).Apply(text);
  if (!applied) core_.log.Errorf("{}", applied.error());
  return applied;
}

Result<> Device::IpcSetOperation(std::istream& in) {
  // Read ahead, so that a slow writer holds up nothing and a failure leaves no lines unread.
  std::string text;
  for (std::string line; std::getline(in, line) && !TrimSuffix(line, "\r").empty();) {
    text.append(line).push_back('\n');
  }
  RETURN_IF_ERROR(IpcSet(text));
  if (!in.bad()) return {};

  const Error error = IPCError::Make(IPCError::kIO, Error("failed to read input: stream failed"));
  core_.log.Errorf("{}", error);
  return error;
}

std::string Device::IpcGet() {
  const std::lock_guard lock(control_mutex_);
  const std::shared_ptr<const Shaping> shaping = core_.shaping.Load();

  Dump dump;
  dump.AddIfSet("private_key", identity().private_key);
  dump.AddIfSet("listen_port", port_);
  dump.AddIfSet("fwmark", fwmark_);
  DumpShaping(dump, *shaping);
  for (const TimingKey& timing : kTimingKeys) {
    dump.AddIfSet(timing.key, (core_.timings.*timing.setting).load());
  }
  dump.Add("random_trailers", shaping->random_trailers ? 1 : 0);
  dump.Add("disable_cookies", disable_cookies_ ? 1 : 0);

  for (const std::shared_ptr<Peer>& peer : Peers()) DumpPeer(dump, *peer, core_.allowed_ips);
  return dump.Take();
}

Result<> Device::IpcGetOperation(std::ostream& out) {
  if (out << IpcGet()) return {};
  return IPCError::Make(IPCError::kIO, Error("failed to write output: stream failed"));
}

void Device::IpcHandle(std::istream& in, std::ostream& out) {
  const auto serve_get = [&]() -> Result<> {
    const char next = static_cast<char>(in.get());
    if (next == '\n') return IpcGetOperation(out);
    return IPCError::Make(IPCError::kInvalid,
                          Errorf("trailing character in UAPI get: {}", Quote({&next, 1})));
  };

  for (std::string request; out && std::getline(in, request) && !in.eof();) {
    if (request != "get=1" && request != "set=1") {
      return core_.log.Errorf("invalid UAPI operation: {}", request);
    }

    const Result<> served = request == "get=1" ? serve_get() : IpcSetOperation(in);
    int64_t code = 0;
    if (!served) {
      const Error answer = IPCError::ForStream(served.error());
      core_.log.Errorf("{}", answer);
      code = answer.As<IPCError>()->code;
    }
    out << "errno=" << code << "\n\n" << std::flush;
  }
}

}  // namespace brindlex::device
