#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/src/client.h"
#include "base/thread.h"
#include "os/testing/fake_pipe.h"

namespace brindlex::app {

// A service in memory behind a real connection task, on the system clock. It answers hello with
// `hello_state`, and every request with what `answer` returns for it: {"result":...} or
// {"error":...}. Events reach `listener`; Up() waits until the link is up.
class FakeService final : public bridge::BridgeListener {
 public:
  using Answerer = std::function<std::string(const std::string& method, const json::Value& params)>;

  FakeService(bridge::PipeClient& client, bridge::BridgeListener& listener, Answerer answer,
              std::string hello_state);
  ~FakeService() override;

  void OnBridgeEvent(bridge::BridgeEvent event) override;
  // Waits for the link to come up, at most a generous while; returns whether it did.
  bool Up();
  // The request lines the service has read.
  std::vector<std::string> requests() const;

 private:
  class Endpoint;
  void Serve();

  bridge::BridgeListener& listener_;
  const Answerer answer_;
  const std::string hello_state_;
  os::FakeListener pipe_;
  std::unique_ptr<bridge::Endpoint> endpoint_;
  Event up_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  bridge::ConnectionTask task_;
  CancelContext running_;
  Thread service_;
  Thread runner_;
};

}  // namespace brindlex::app
