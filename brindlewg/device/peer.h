#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "brindlewg/device/cookie.h"
#include "brindlewg/device/core.h"
#include "brindlewg/device/handshake.h"
#include "brindlewg/device/keypair.h"
#include "brindlewg/device/packet_queue.h"
#include "brindlewg/device/peer_timer.h"

namespace brindlex::device {

// One remote end of the tunnel: its handshake, keys, timers and endpoint, and the two threads that
// keep its packets in order. A Device makes it, and it must not outlive that device. Safe on any
// thread, except where noted.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Core& core, const Identity& own, const NoisePublicKey& public_key);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // One thread at a time. Stop wipes the session, and must come before the peer is destroyed.
  void Start();
  void Stop();
  bool IsRunning() const { return is_running_; }

  // Sends a keepalive unless packets are waiting; starts a handshake if there is no session.
  void SendKeepalive();

  // Whether there is a current keypair that is not too old to use.
  bool HasLiveKeypair() const;

  // Takes an IP packet for the peer. It waits, among the newest few, until there is a session.
  void StagePacket(PacketList& one);
  void SendStagedPackets();

  // Takes a transport message under one of the peer's keypairs, if it is running. Waits for room
  // until `stop` is set and WakeInbound called.
  void QueueInbound(PacketList& one, const std::atomic<bool>& stop) { inbound_.Push(one, &stop); }
  void WakeInbound() { inbound_.WakePushers(); }

  // Each acts on a handshake message, and returns whether it was accepted.
  bool ReceiveInitiation(const OpenedInitiation& initiation, const conn::Endpoint& source);
  bool ReceiveResponse(const MessageResponse& response, const conn::Endpoint& source);
  bool ReceiveCookie(const MessageCookieReply& reply) { return cookies_.ConsumeReply(reply); }

  // Follows a change of the device's key, after which nothing is sent under the old sessions.
  void SetIdentity(const Identity& own);

  void SetPresharedKey(const NoisePresharedKey& key);
  void SetEndpoint(const conn::Endpoint& endpoint);

  // Keeps the endpoint from following the peer's datagrams, if there is one.
  void DisableRoaming();

  // Returns the interval it replaces. In seconds; zero is off.
  UintRange SwapPersistentKeepalive(UintRange interval) {
    return persistent_keepalive_interval_.exchange(interval);
  }

  const NoisePublicKey& public_key() const { return public_key_; }
  NoisePresharedKey preshared_key() const;
  std::optional<conn::Endpoint> endpoint() const;
  UintRange persistent_keepalive_interval() const { return persistent_keepalive_interval_; }
  WallTime last_handshake() const { return last_handshake_; }
  uint64_t tx_bytes() const { return tx_bytes_; }
  uint64_t rx_bytes() const { return rx_bytes_; }

  // "peer(AbCd…WxYz)", for logs.
  const std::string& String() const { return name_; }

 private:
  // peer.cc
  Result<> SendBuffers(std::span<const Bytes> datagrams);
  void SetEndpointFromPacket(const conn::Endpoint& source);
  void ZeroAndFlushAll();

  // peer_handshake.cc
  void SendHandshakeInitiation(bool is_retry);
  std::optional<MessageInitiation> CreateInitiationIfDue();
  void SendHandshakeResponse(MessageResponse response);
  template <typename Message>
  ByteVector Frame(const Shaping& shaping, MessageKind kind, Message message);
  uint32_t NewHandshakeIndexLocked();
  bool BeginSymmetricSessionLocked();
  void ClearHandshakeLocked();

  // peer_send.cc
  bool QueueStagedPackets();
  void FlushStagedPackets();
  void RoutineSequentialSender();
  void KeepKeyFreshSending();

  // peer_receive.cc
  void RoutineSequentialReceiver();
  void AccountForReceived(PacketList& run, Opener& opener);
  void Deliver(Bytes content);
  void KeepKeyFreshReceiving();

  // peer_timers.cc
  bool TimersActive() const { return is_running_ && core_.IsUp(); }
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersAnyAuthenticatedPacketTraversal();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersStart();
  void TimersStop();
  void BeginHandshakeSeries();
  void ExpiredRetransmitHandshake(Duration delay);
  void ExpiredSendKeepalive(Duration delay);
  void ExpiredNewHandshake(Duration delay);
  void ExpiredZeroKeyMaterial(Duration delay);
  void ExpiredPersistentKeepalive(Duration delay);

  Core& core_;
  const NoisePublicKey public_key_;
  const std::string name_;
  const uint64_t number_;  // among the device's peers, for the names of its threads
  std::atomic<bool> is_running_ = false;

  // Held for a whole step of the handshake, so that none is ever applied to another exchange than
  // the one it was checked against. No step is taken once the peer has stopped.
  mutable std::mutex handshake_mutex_;
  Handshake handshake_;
  uint32_t handshake_index_ = 0;  // its entry in the index table, or 0
  std::optional<Instant> last_sent_handshake_;

  Keypairs keypairs_;
  CookieGenerator cookies_;

  mutable std::mutex endpoint_mutex_;
  std::optional<conn::Endpoint> endpoint_;
  bool disable_roaming_ = false;

  std::atomic<size_t> udp_window_ = kDefaultUdpWindow;
  std::atomic<uint64_t> tx_bytes_ = 0;
  std::atomic<uint64_t> rx_bytes_ = 0;
  std::atomic<WallTime> last_handshake_{};
  AtomicUintRange persistent_keepalive_interval_;

  // Held from taking a packet's counter until it is queued, so that packets leave in that order.
  std::mutex staged_mutex_;
  PacketList staged_;
  PacketQueue outbound_;
  PacketQueue inbound_;
  std::jthread sender_;
  std::jthread receiver_;

  std::atomic<uint64_t> handshake_attempts_ = 0;
  std::atomic<uint64_t> max_handshake_attempts_ = 0;
  std::atomic<bool> need_another_keepalive_ = false;
  std::atomic<bool> sent_last_minute_handshake_ = false;

  // Last, so that no expiry runs while the rest is destroyed.
  PeerTimer retransmit_handshake_;
  PeerTimer send_keepalive_;
  PeerTimer new_handshake_;
  PeerTimer zero_key_material_;
  PeerTimer persistent_keepalive_;
};

}  // namespace brindlex::device
