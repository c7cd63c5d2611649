#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/testing/fake_transport.h"
#include "base/testing/log_capture.h"
#include "base/testing/results.h"
#include "base/testing/simulated_clock.h"
#include "desktop/service/internal/ipc/endpoint.h"
#include "desktop/service/internal/proto/lines.h"
#include "desktop/service/internal/service/service.h"
#include "desktop/service/internal/service/testing/fake_controller.h"
#include "desktop/service/internal/service/testing/fake_platform.h"
#include "os/testing/fake_files.h"
#include "os/testing/fake_pipe.h"
#include "os/testing/fake_protector.h"
#include "os/testing/scratch.h"

namespace brindlex::service {

// The account API, answering by method and path below "/api/v2". A route that is missing
// answers 404. Safe on any thread.
class FakeAccountApi {
 public:
  using Route = std::function<Result<http::Response>(const Context&, const http::Request&)>;

  // `data` is the envelope's data, as JSON text.
  static http::Response Ok(std::string_view data = "null");
  static http::Response Refused(int status, std::string_view code);

  void Set(const std::string& route, Route answer);
  void Set(const std::string& route, std::string data);

  // "POST /account/login" for each request, in order.
  std::vector<std::string> calls() const;
  int Count(const std::string& route) const;

  Result<http::Response> Do(const Context& ctx, const http::Request& request);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> calls_;
};

// A desktop client on the service's pipe.
class App {
 public:
  explicit App(std::unique_ptr<os::Connection> pipe);

  void Say(std::string_view line);

  // The answer to a request, as its line without the id; the events on the way are kept.
  std::string Ask(std::string_view method, std::string_view params = "");

  // The data of the next event of that name, waiting for it if none has come yet.
  std::string Event(std::string_view name);

  // The events of that name that have come so far and were not taken, one line each.
  std::vector<std::string> events(std::string_view name) const;

  std::string Hear();

 private:
  std::unique_ptr<os::Connection> pipe_;
  std::unique_ptr<proto::LineReader> reader_;
  std::deque<std::string> events_;
  int next_id_ = 1;
};

// A service over a real pipe and a store in memory, with fakes of the account API, the platform
// and the controller.
class ServiceTest : public ::testing::Test, protected os::Scratch {
 protected:
  static inline const std::string kFolder = os::JoinPath("root", "Brindlex");

  // In lockstep the pipe is one in memory, so that every wait is one that the clock sees.
  explicit ServiceTest(SimulatedClock::Mode mode = SimulatedClock::kFreeRunning);
  ~ServiceTest() override;

  // With a device registered long ago, whose token never needs renewing here.
  void OpenStore();

  // Opens the store and makes the service, whose controller becomes ready at once unless told.
  void Make(bool ready = true);
  void Start(bool ready = true);
  void Stop();

  // A client that has said hello; its hello answer is the first line it heard.
  App Connect(std::string* hello = nullptr);

  // Stores an account session, before the service is made.
  void SignedInBefore(const std::string& account_id = "acc-1");

  std::unique_ptr<os::Connection> Dial();

  const SimulatedClock::Mode clock_mode_;
  SimulatedClock clock_;
  os::FakeFiles files_;
  os::FakeProtector protector_;
  std::unique_ptr<store::Store> store_;
  FakePlatform platform_;
  FakeAccountApi api_;
  std::shared_ptr<http::FakeTransport> http_;
  LogCapture log_;
  Pace pace_;
  FakeController* controller_ = nullptr;
  std::unique_ptr<Service> service_;
  std::unique_ptr<os::Listener> listener_;
  CancelContext running_;
  Thread run_;
};

// An account as the account API and the pipe write it.
std::string AccountJson(const std::string& id, bool premium = false, bool listed = true,
                        bool verified = true);
std::string SignInJson(const std::string& account_id, const std::string& token,
                       const std::string& reason = "");

}  // namespace brindlex::service
