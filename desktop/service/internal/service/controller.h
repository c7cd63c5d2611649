#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/select.h"
#include "desktop/service/internal/proto/proto.h"
#include "desktop/service/internal/tunnel/controller.h"

namespace brindlex::service {

// What the service asks of the connection controller; see tunnel::Controller, which is the one
// the program runs. Safe on any thread.
class Controller {
 public:
  virtual ~Controller() = default;

  virtual void Run(const Context& ctx) = 0;
  virtual proto::State State() const = 0;
  virtual const Event& Ready() const = 0;
  virtual std::optional<proto::Error> Connect(std::string_view server_id,
                                              const proto::Protocol& protocol) = 0;
  virtual void Disconnect() = 0;
  virtual void DisconnectNow() = 0;
  virtual void EndNow(std::optional<proto::Error> reason) = 0;
  virtual tunnel::SettingsAnswer ApplySettings(const proto::SettingsPatch& patch) = 0;
  virtual void Wake() = 0;
};

// Builds the controller from what the service gives it.
using MakeController = std::function<std::unique_ptr<Controller>(tunnel::Options options)>;

// The real connection controller.
std::unique_ptr<Controller> NewTunnelController(tunnel::Options options);

}  // namespace brindlex::service
