#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/service/internal/session/api.h"
#include "desktop/service/internal/tunnel/testing/fakes.h"
#include "desktop/service/internal/tunnel/vless_engine.h"

// Stand-ins for the VLESS road: the proxy engine and a node's session API for VLESS. Both are safe
// on any thread and never wait except on a context.
namespace brindlex::tunnel {

// What the fake proxy engines show and what they were asked, set and read by the test.
struct VLESSControl {
  std::mutex mutex;
  std::deque<bool> probes;  // the outcome of each probe in turn; then `answers`
  bool answers = true;
  std::vector<std::string> probed;  // the URL of each probe
  std::vector<Instant> probe_times;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::optional<Error> start_failure;
  std::vector<std::string> documents;  // of each start
  bool controlled = false;             // the last start had a socket control
  int started = 0;
  int closed = 0;
};

// Starts fake engines on `control`, for the StartVLESS option.
StartVLESS FakeStartVLESS(std::shared_ptr<VLESSControl> control, Clock& clock);

// A node that answers VLESS logins, with a session of one hour from its clock by default.
class FakeVLESSNode final : public CountingNode {
 public:
  explicit FakeVLESSNode(Clock& clock);

  Result<session::Session> Login(const Context& ctx, const secret::String& otp,
                                 std::string_view public_key,
                                 const std::optional<session::PQOffer>& offer) override;
  Result<session::VLESSSession> LoginVLESS(const Context& ctx, const secret::String& otp,
                                           const secret::String& id) override;
  Result<> Keepalive(const Context& ctx, const secret::String& token) override;

  // What the next logins answer; its expiry is counted from the time of each login.
  void SetAnswer(session::VLESSSession answer, Duration lasts = 1h);
  session::VLESSSession answer();
  // The next logins or keepalives fail with these, one each.
  void FailLogins(std::vector<Error> errors);
  void FailKeepalives(std::vector<Error> errors);
  // Logins wait until their caller gives up and then answer at the end of the client's grace, as
  // a node does whose answer is on its way when the client cancels.
  void AnswerInGrace(bool grace);

  std::vector<Instant> keepalives();
  // The one-time password of each login.
  std::vector<std::string> otps();

 private:
  Clock& clock_;
  session::VLESSSession answer_;
  Duration lasts_ = 1h;
  std::deque<Error> login_failures_;
  std::deque<Error> keepalive_failures_;
  bool grace_ = false;
  std::vector<Instant> keepalives_;
  std::vector<std::string> otps_;
};

}  // namespace brindlex::tunnel
