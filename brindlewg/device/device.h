#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/select.h"
#include "brindlewg/conn/bind.h"
#include "brindlewg/device/cookie.h"
#include "brindlewg/device/core.h"
#include "brindlewg/device/ipc_error.h"
#include "brindlewg/device/keys.h"
#include "brindlewg/device/logger.h"
#include "brindlewg/device/packet_queue.h"
#include "brindlewg/device/peer.h"
#include "brindlewg/ratelimiter/ratelimiter.h"
#include "brindlewg/tun/device.h"

namespace brindlex::device {

// One tunnel: carries the packets of an adapter to and from its peers over a bind, as WireGuard or,
// once given shaping settings, as brindlewg. See docs/data-plane.md. Safe on any thread.
//
// Its threads wait on sockets and condition variables, so a lockstep clock does not wait for them.
class Device {
 public:
  // Starts the workers; the device is down until Up. `clock` must outlive it.
  Device(Clock& clock, std::shared_ptr<tun::Device> adapter, std::shared_ptr<conn::Bind> bind,
         Logger logger);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Opens the bind and starts the peers; after a failure the device is down. Down is the reverse.
  // Neither does anything to a closed device.
  Result<> Up();
  void Down();

  // Ends the device for good and closes the adapter. It also does so by itself if the adapter
  // fails.
  void Close();

  // Set once closing has finished.
  const Event& Wait() const { return closed_; }

  DeviceState state() const { return core_.state; }

  // Applies a text of "key=value" lines, up to an empty line. What came before a line that fails
  // stays in force. Failures carry an IPCError.
  Result<> IpcSet(std::string_view text);
  Result<> IpcSetOperation(std::istream& in);

  // The configuration and the peers' statistics in the same form. It holds the secret keys.
  std::string IpcGet();
  Result<> IpcGetOperation(std::ostream& out);

  // Serves "set=1" and "get=1" requests until the input ends or holds anything else.
  void IpcHandle(std::istream& in, std::ostream& out);

  conn::Bind& Bind() { return *core_.bind; }

  // Closes the sockets and, if the device is up, opens new ones on the same port.
  Result<> BindUpdate();

  // Null if there is none. The peer must be let go of before the device is destroyed.
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& key) const;

  // Tells every peer with a live session where this side now is.
  void SendKeepalivesToPeersWithCurrentKeypair();

  // From now on, a peer that was configured with an endpoint keeps it.
  void DisableSomeRoamingForBrokenMobileSemantics();

  // Whether handshakes come faster than they are handled, or did within the last second.
  bool IsUnderLoad();

 private:
  friend class ConfigRun;

  // device.cc. "Locked" means that `control_mutex_` is held.
  Result<> ChangeState(DeviceState wanted);
  Result<> UpLocked();
  void DownLocked();
  Result<> BindUpdateLocked();
  Result<> OpenBindLocked();
  void StopReceiversLocked();
  Result<> BindSetMarkLocked(uint32_t mark);
  void SetPrivateKeyLocked(const NoisePrivateKey& key);
  Result<std::shared_ptr<Peer>> NewPeerLocked(const NoisePublicKey& key);
  void RemovePeerLocked(const NoisePublicKey& key);
  void RemoveAllPeersLocked();
  std::vector<std::shared_ptr<Peer>> Peers() const;
  Identity identity() const;

  // device_workers.cc
  void StartWorkers();
  void RoutineReadFromTUN();
  void RoutePacket(PacketList& one);
  void RoutineTUNEventReader();
  void UpdateMTU();

  // device_receive.cc
  struct ReceiveStop;
  void RoutineReceiveIncoming(const ReceiveStop& stop, const conn::ReceiveFunc& socket);
  void DispatchDatagram(PacketList& one, Shaper& shaper, const ReceiveStop& stop);
  void RoutineHandshake();
  bool AdmitHandshake(Bytes message, const conn::Endpoint& source);
  void SendHandshakeCookie(Bytes message, const conn::Endpoint& source);
  void HandleInitiation(Bytes message, const conn::Endpoint& source);
  void HandleResponse(Bytes message, const conn::Endpoint& source);
  void HandleCookieReply(Bytes message, const conn::Endpoint& source);

  Core core_;

  // Serialises changes of state, configuration and rebinding. No packet ever waits for it, so its
  // holder may wait for any worker.
  std::mutex control_mutex_;
  uint16_t port_ = 0;
  uint32_t fwmark_ = 0;
  bool broken_roaming_ = false;

  // Held only to read or replace these two.
  mutable std::mutex directory_mutex_;
  Identity identity_;
  std::map<NoisePublicKey, std::shared_ptr<Peer>> peers_;

  PacketQueue handshakes_;
  CookieChecker cookie_checker_;
  ratelimiter::Ratelimiter limiter_;
  std::atomic<Instant> under_load_until_{};
  std::atomic<bool> disable_cookies_ = false;

  Event closed_;

  // Ends the receive tasks of one opening of the bind. The flag is for the packet path, which takes
  // no lock for it, and the event for waits.
  struct ReceiveStop {
    std::atomic<bool> requested = false;
    Event event;
  };
  std::unique_ptr<ReceiveStop> stop_receiving_;
  std::vector<std::jthread> receivers_;
  std::vector<std::jthread> workers_;

  // These two take `control_mutex_` themselves, so only the destructor waits for them.
  std::jthread event_reader_;
  std::jthread closer_;
};

}  // namespace brindlex::device
