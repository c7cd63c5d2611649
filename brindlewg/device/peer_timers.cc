// What each event does to a peer's five timers, and what they do when they run out.

#include "base/random.h"
#include "brindlewg/device/peer.h"

namespace brindlex::device {
namespace {

// Keeps two peers that time out together from initiating together for ever.
Duration Jitter() {
  constexpr uint64_t kBoundMillis = 334;
  return std::chrono::milliseconds(RandomBelow(kBoundMillis));
}

}  // namespace

void Peer::TimersDataSent() {
  if (TimersActive() && !new_handshake_.IsPending()) {
    new_handshake_.Mod(core_.timings.NewHandshakeTimeout() + Jitter());
  }
}

void Peer::TimersDataReceived() {
  if (!TimersActive()) return;

  if (send_keepalive_.IsPending()) {
    need_another_keepalive_ = true;
  } else {
    send_keepalive_.Mod(core_.timings.SendKeepaliveTimeout());
  }
}

void Peer::TimersAnyAuthenticatedPacketSent() {
  if (TimersActive()) send_keepalive_.Del();
}

void Peer::TimersAnyAuthenticatedPacketReceived() {
  if (TimersActive()) new_handshake_.Del();
}

void Peer::TimersAnyAuthenticatedPacketTraversal() {
  const UintRange interval = persistent_keepalive_interval_;
  if (!interval.IsZero() && TimersActive()) {
    persistent_keepalive_.Mod(Timings::Seconds(interval.PickOne()));
  }
}

void Peer::TimersHandshakeInitiated() {
  if (TimersActive())
    retransmit_handshake_.Mod(core_.timings.RetransmitHandshakeTimeout() + Jitter());
}

void Peer::TimersHandshakeComplete() {
  if (TimersActive()) retransmit_handshake_.Del();

  BeginHandshakeSeries();
  sent_last_minute_handshake_ = false;
  last_handshake_ = core_.clock.WallNow();
}

void Peer::TimersSessionDerived() {
  if (TimersActive()) zero_key_material_.Mod(core_.timings.KeyWipeDelay());
}

void Peer::TimersStart() {
  // An event that raced with the last Stop may have set one since.
  TimersStop();

  BeginHandshakeSeries();
  sent_last_minute_handshake_ = false;
  need_another_keepalive_ = false;
}

void Peer::TimersStop() {
  for (PeerTimer* timer : {&retransmit_handshake_, &send_keepalive_, &new_handshake_,
                           &zero_key_material_, &persistent_keepalive_}) {
    timer->DelSync();
  }
}

void Peer::BeginHandshakeSeries() {
  handshake_attempts_ = 0;
  max_handshake_attempts_ = core_.timings.MaxHandshakeAttempts();
}

void Peer::ExpiredRetransmitHandshake(Duration delay) {
  const uint64_t limit = max_handshake_attempts_;
  if (handshake_attempts_ <= limit) {
    const uint64_t attempts = ++handshake_attempts_;
    core_.log.Verbosef("{} - Handshake did not complete after {} seconds, retrying (try {})", name_,
                       delay / 1s, attempts + 1);
    return SendHandshakeInitiation(/*is_retry=*/true);
  }

  core_.log.Verbosef("{} - Handshake did not complete after {} attempts, giving up", name_,
                     limit + 2);
  FlushStagedPackets();
  if (!TimersActive()) return;

  send_keepalive_.Del();
  if (!zero_key_material_.IsPending()) zero_key_material_.Mod(core_.timings.KeyWipeDelay());
}

void Peer::ExpiredSendKeepalive(Duration /*delay*/) {
  SendKeepalive();
  if (need_another_keepalive_.exchange(false) && TimersActive()) {
    send_keepalive_.Mod(core_.timings.SendKeepaliveTimeout());
  }
}

void Peer::ExpiredNewHandshake(Duration delay) {
  core_.log.Verbosef("{} - Retrying handshake because we stopped hearing back after {} seconds",
                     name_, delay / 1s);
  SendHandshakeInitiation(/*is_retry=*/false);
}

void Peer::ExpiredZeroKeyMaterial(Duration delay) {
  core_.log.Verbosef("{} - Removing all keys, since we haven't received a new one in {} seconds",
                     name_, delay / 1s);
  ZeroAndFlushAll();
}

void Peer::ExpiredPersistentKeepalive(Duration /*delay*/) {
  if (!persistent_keepalive_interval().IsZero()) SendKeepalive();
}

}  // namespace brindlex::device
