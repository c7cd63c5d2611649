/*
 * Puts the tunnel component's controller behind the service's Controller interface, which lets a
 * test put a fake in its place. Each call goes straight to the one tunnel::Controller made in the
 * constructor, with no state, lock or translation added, so rules on threads and order are those
 * of the wrapped controller.
 */
#include "desktop/service/internal/service/controller.h"

namespace brindlex::service {
namespace {

class TunnelController final : public Controller {
 public:
  explicit TunnelController(tunnel::Options options)
      : controller_(tunnel::Controller::New(std::move(options))) {}

  void Run(const Context& ctx) override { controller_->Run(ctx); }
  proto::State State() const override { return controller_->State(); }
  // Passes on the wrapped controller's reference, so don't keep it longer than this object.
  const Event& Ready() const override { return controller_->Ready(); }
  std::optional<proto::Error> Connect(std::string_view server_id,
                                      const proto::Protocol& protocol) override {
    return controller_->Connect(server_id, protocol);
  }
  void Disconnect() override { controller_->Disconnect(); }
  void DisconnectNow() override { controller_->DisconnectNow(); }
  void EndNow(std::optional<proto::Error> reason) override {
    controller_->EndNow(std::move(reason));
  }
  tunnel::SettingsAnswer ApplySettings(const proto::SettingsPatch& patch) override {
    return controller_->ApplySettings(patch);
  }
  void Wake() override { controller_->Wake(); }

 private:
  // Set once and never null by reassignment, so the calls above use it unchecked.
  const std::unique_ptr<tunnel::Controller> controller_;
};

}  // namespace

std::unique_ptr<Controller> NewTunnelController(tunnel::Options options) {
  return std::make_unique<TunnelController>(std::move(options));
}

}  // namespace brindlex::service
