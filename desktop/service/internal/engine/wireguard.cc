/*
 * Runs one tunnel on a data-plane device. StartWireGuard converts the parameters, configures the
 * device while Held keeps its reader waiting, then releases the reader, brings the device up and
 * ties the sockets. From then on the WireGuard object takes one mutex for each operation and
 * checks closed_ under it, so nothing reaches the device after Close.
 */
#include "desktop/service/internal/engine/wireguard.h"

#include <utility>

#include "base/codec.h"
#include "base/select.h"
#include "desktop/service/internal/engine/uapi.h"

namespace brindlex::engine {
namespace {

const Error kErrClosed("engine: closed");
const Error kErrRefused("engine: the configuration was refused");

// Keeps the device's adapter reader from taking packets before the device is configured, so none
// is routed by a half-made peer table. Closing releases it, so no reader waits for ever.
class Held final : public tun::Device {
 public:
  explicit Held(std::shared_ptr<tun::Device> device) : device_(std::move(device)) {}

  void Release() { ready_.Set(); }

  Result<size_t> Read(MutableBytes buffer) override {
    // Blocks until Release. The event stays set afterwards, so later reads go straight to the
    // adapter.
    if (!ready_.IsSet()) ready_.Wait();
    return device_->Read(buffer);
  }
  Result<> Write(Bytes packet) override { return device_->Write(packet); }
  Result<int> MTU() override { return device_->MTU(); }
  std::string Name() override { return device_->Name(); }
  Channel<tun::Event>& Events() override { return device_->Events(); }
  void Close() override {
    // Comes first so that a reader still waiting wakes and moves on to the adapter, which is then
    // closed.
    Release();
    device_->Close();
  }

 private:
  const std::shared_ptr<tun::Device> device_;
  Event ready_;
};

device::Logger DeviceLogger(const Logger& log, bool verbose) {
  device::Logger logger;
  // The callbacks hold their own copy of the logger, since the device keeps them after this
  // function has returned.
  logger.error = [log](std::string_view line) { log.Warn(fmt::format("engine: {}", line)); };
  if (verbose) {
    logger.verbose = [log](std::string_view line) { log.Debug(fmt::format("engine: {}", line)); };
  }
  return logger;
}

}  // namespace

Result<std::unique_ptr<WireGuard>> StartWireGuard(Options options) {
  if (!options.device) return Error("engine: the adapter has no packet device");
  // Converted before a device exists, so after a bad key only the adapter has to be closed.
  const Result<std::string> text = UAPI(options.params);
  if (!text) {
    if (options.device) options.device->Close();
    return text.error();
  }
  if (!options.bind) options.bind = conn::NewDefaultBind();
  Clock& clock = options.clock ? *options.clock : Clock::System();

  auto held = std::make_shared<Held>(options.device);
  auto device = std::make_unique<device::Device>(clock, held, options.bind,
                                                 DeviceLogger(options.log, options.verbose));
  if (!device->IpcSet(*text)) {
    device->Close();
    return kErrRefused;
  }
  // Must follow IpcSet, which fills the peer table that packets are routed by.
  held->Release();
  if (Result<> up = device->Up(); !up) {
    device->Close();
    return up.error().Wrap("engine: start");
  }

  // The constructor is private and open to this friend function, but not to std::make_unique.
  std::unique_ptr<WireGuard> engine(new WireGuard(std::move(device), std::move(options)));
  // Follows Up, because there must be open sockets to tie. A failure closes the engine, so no
  // tunnel goes on running with untied sockets.
  if (Result<> pinned = engine->PinSockets(); !pinned) {
    engine->Close();
    return pinned.error();
  }
  return engine;
}

WireGuard::WireGuard(std::unique_ptr<device::Device> device, Options options)
    : options_(std::move(options)), device_(std::move(device)) {}

// Takes no lock itself: Rebind calls it with mutex_ held, and locking a std::mutex twice on one
// thread is undefined.
Result<> WireGuard::PinSockets() {
  if (!options_.pin) return {};
  return options_.pin(device_->Bind()).Wrap("engine: tie the sockets to the network");
}

void WireGuard::Close() {
  const std::lock_guard lock(mutex_);
  // The destructor calls Close again after an explicit one, so the device must be closed only the
  // first time.
  if (closed_) return;
  closed_ = true;
  device_->Close();
}

Result<> WireGuard::Rebind() {
  const std::lock_guard lock(mutex_);
  if (closed_) return kErrClosed;
  RETURN_IF_ERROR(device_->BindUpdate().Wrap("engine: reopen the sockets"));
  // The reopened sockets do not carry the old tie, so they are tied anew before anything is sent
  // on purpose.
  RETURN_IF_ERROR(PinSockets());
  // An authenticated packet from the new sockets shows the node the engine's new address without
  // waiting for traffic. A failure above returns before this and leaves the engine open.
  device_->SendKeepalivesToPeersWithCurrentKeypair();
  return {};
}

Result<engine::Stats> WireGuard::Stats() {
  std::string dump;
  {
    // Held only while the dump is taken; parsing works on a local copy.
    const std::lock_guard lock(mutex_);
    if (closed_) return kErrClosed;
    dump = device_->IpcGet();
  }
  return ParseStats(dump);
}

Result<> WireGuard::Update(const session::TunnelParams& params) {
  // Needs nothing of the device, so it runs before the lock, and a bad key leaves the running
  // configuration untouched.
  ASSIGN_OR_RETURN(const std::string text, UAPI(params));
  const std::lock_guard lock(mutex_);
  if (closed_) return kErrClosed;
  if (!device_->IpcSet(text)) return kErrRefused;

  // Tells the node at once where this side is, so the fresh peer's session starts now.
  const Result<ByteVector> key = Base64Decode(params.peer_public_key);
  // The copy goes into an array of fixed size, so the length must match exactly.
  if (key && key->size() == device::NoisePublicKey().size()) {
    device::NoisePublicKey public_key;
    std::copy(key->begin(), key->end(), public_key.begin());
    // The lookup may give null, and the update still counts as done, since the configuration has
    // been applied.
    if (const auto peer = device_->LookupPeer(public_key)) peer->SendKeepalive();
  }
  return {};
}

}  // namespace brindlex::engine
