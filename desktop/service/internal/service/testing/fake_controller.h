#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/service/internal/service/controller.h"

namespace brindlex::service {

// A controller that only notes what it is asked, and applies settings as the real one does when
// the firewall always agrees. Safe on any thread.
class FakeController final : public Controller {
 public:
  explicit FakeController(tunnel::Options options) : options_(std::move(options)) {}

  // Run publishes its first state only once this is set, unless it was made ready already.
  Event& may_start() { return may_start_; }

  // What the service handed over.
  const tunnel::Options& options() const { return options_; }

  // Publishes a state, as the loop would.
  void Publish(const proto::State& state);

  // The commands taken so far, one line each: "connect fra-1 vless", "disconnect", "disconnect
  // now", "end now not_signed_in", "wake".
  std::vector<std::string> commands() const;

  void Run(const Context& ctx) override;
  proto::State State() const override;
  const Event& Ready() const override { return ready_; }
  std::optional<proto::Error> Connect(std::string_view server_id,
                                      const proto::Protocol& protocol) override;
  void Disconnect() override { Note("disconnect"); }
  void DisconnectNow() override { Note("disconnect now"); }
  void EndNow(std::optional<proto::Error> reason) override;
  tunnel::SettingsAnswer ApplySettings(const proto::SettingsPatch& patch) override;
  void Wake() override { Note("wake"); }

 private:
  void Note(std::string command);

  const tunnel::Options options_;
  Event may_start_;
  Event ready_;

  mutable std::mutex mutex_;
  proto::State state_{.phase = proto::kPhaseDisconnected};
  std::vector<std::string> commands_;
};

}  // namespace brindlex::service
