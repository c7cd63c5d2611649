/*
 * Plays the proxy engine and the VLESS node from scripts that a test sets, and records what each
 * was asked. Engines made by one start function share one control, so its scripts and counters run
 * on across reconnects, while being closed is a matter of each engine. The node takes scripted
 * failures first and otherwise answers with a stored session whose expiry it stamps at login. A
 * mutex guards each side, and the node lets go of its own while a login waits.
 */
#include "desktop/service/internal/tunnel/testing/vless_fakes.h"

#include <utility>

namespace brindlex::tunnel {
namespace {

class FakeVLESSEngine final : public VLESSEngine {
 public:
  FakeVLESSEngine(std::shared_ptr<VLESSControl> control, Clock& clock)
      : control_(std::move(control)), clock_(clock) {}
  // Counts an engine as closed even when its owner just drops it.
  ~FakeVLESSEngine() override { Close(); }

  void Close() override {
    const std::lock_guard lock(control_->mutex);
    // The exchange lets an engine count once, though Close may run explicitly and again from the
    // destructor.
    if (!std::exchange(closed_, true)) ++control_->closed;
  }

  // The URL and time are recorded before the outcome is chosen, so failed probes are listed too;
  // probes of a closed engine are not. With `probes` {false, true} and `answers` true, the first
  // probe fails and the later ones succeed.
  Result<Duration> Probe(const Context& /*ctx*/, std::string_view url) override {
    const std::lock_guard lock(control_->mutex);
    if (closed_) return Error("vless: closed");
    control_->probed.emplace_back(url);
    control_->probe_times.push_back(clock_.Now());
    bool answered = control_->answers;
    if (!control_->probes.empty()) {
      answered = control_->probes.front();
      control_->probes.pop_front();
    }
    if (!answered) return Error("vless: probe answered 503");
    return Duration(20ms);
  }

  // The return type is qualified because the method's name hides the type within the class.
  tunnel::Traffic Traffic() override {
    const std::lock_guard lock(control_->mutex);
    if (closed_) return {};
    return {.rx_bytes = control_->rx_bytes, .tx_bytes = control_->tx_bytes};
  }

 private:
  const std::shared_ptr<VLESSControl> control_;
  Clock& clock_;
  bool closed_ = false;  // guarded by the control's mutex
};

}  // namespace

StartVLESS FakeStartVLESS(std::shared_ptr<VLESSControl> control, Clock& clock) {
  // The control is shared with the function and its engines, but the clock is held by reference
  // and has to outlive them.
  return [control, &clock](
             std::string document,
             http::SocketControl socket_control) -> Result<std::unique_ptr<VLESSEngine>> {
    // The lock is held while the engine is built, so the engine's constructor must not take it.
    const std::lock_guard lock(control->mutex);
    control->documents.push_back(std::move(document));
    control->controlled = socket_control != nullptr;
    // A refused start leaves its document on record but does not count as started. The failure is
    // not used up: starts fail until the test clears it.
    if (control->start_failure) return *control->start_failure;
    ++control->started;
    return std::make_unique<FakeVLESSEngine>(control, clock);
  };
}

FakeVLESSNode::FakeVLESSNode(Clock& clock) : clock_(clock) {
  answer_.session_id = "v-1";
  answer_.session_token = secret::String("vless-token");
  answer_.vless = {.address = "192.0.2.10",
                   .port = 8443,
                   .id = "3c1f2a64-8f0e-4b8e-9d3c-5b1a7e2f9c40",
                   .security = "reality",
                   .server_name = "www.example.com",
                   .public_key = "7Bq1h1qgQnDQ2vYlYb8sH0c1nC3wq3Vq1Qm4mQ2bX0s",
                   .short_id = "0123abcd"};
}

// Refuses the other kind of login, so a controller that takes the wrong road fails visibly.
Result<session::Session> FakeVLESSNode::Login(const Context& /*ctx*/, const secret::String& /*otp*/,
                                              std::string_view /*public_key*/,
                                              const std::optional<session::PQOffer>& /*offer*/) {
  return Error("no WireGuard here");
}

Result<session::VLESSSession> FakeVLESSNode::LoginVLESS(const Context& ctx,
                                                        const secret::String& otp,
                                                        const secret::String& /*id*/) {
  bool grace = false;
  {
    const std::lock_guard lock(mutex_);
    ++logins_;
    otps_.push_back(otp.Reveal());
    // A scripted failure is returned at once, even when grace is on, and its login and password
    // are already recorded.
    if (!login_failures_.empty()) {
      Error failure = login_failures_.front();
      login_failures_.pop_front();
      return failure;
    }
    grace = grace_;
  }
  // Waits without the mutex, or the test could not read or change the node while a login hangs.
  if (grace) AnswerInGraceOf(ctx, clock_);
  const std::lock_guard lock(mutex_);
  session::VLESSSession answer = answer_;
  // The answer is copied and stamped after any wait, so it carries the latest SetAnswer and its
  // full lifetime: one hour from 12:00 expires at 13:00.
  answer.expires_at = clock_.WallNow() + lasts_;
  return answer;
}

Result<> FakeVLESSNode::Keepalive(const Context& /*ctx*/, const secret::String& /*token*/) {
  const std::lock_guard lock(mutex_);
  // Failed keepalives are recorded as well.
  keepalives_.push_back(clock_.Now());
  if (!keepalive_failures_.empty()) {
    Error failure = keepalive_failures_.front();
    keepalive_failures_.pop_front();
    return failure;
  }
  return {};
}

// An expiry set in `answer` has no effect, since each successful login overwrites it in its copy.
void FakeVLESSNode::SetAnswer(session::VLESSSession answer, Duration lasts) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
  lasts_ = lasts;
}

session::VLESSSession FakeVLESSNode::answer() {
  const std::lock_guard lock(mutex_);
  return answer_;
}

void FakeVLESSNode::FailLogins(std::vector<Error> errors) {
  // Replaces failures still queued; an empty list clears them.
  const std::lock_guard lock(mutex_);
  login_failures_.assign(errors.begin(), errors.end());
}

void FakeVLESSNode::FailKeepalives(std::vector<Error> errors) {
  const std::lock_guard lock(mutex_);
  keepalive_failures_.assign(errors.begin(), errors.end());
}

void FakeVLESSNode::AnswerInGrace(bool grace) {
  const std::lock_guard lock(mutex_);
  grace_ = grace;
}

std::vector<Instant> FakeVLESSNode::keepalives() {
  const std::lock_guard lock(mutex_);
  return keepalives_;
}

std::vector<std::string> FakeVLESSNode::otps() {
  const std::lock_guard lock(mutex_);
  return otps_;
}

}  // namespace brindlex::tunnel
