// Against the service's real pipe server, with a stand-in for the service's answers. Only on Linux,
// where a test can make a pipe as another user.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/bridge/src/client.h"
#include "app/bridge/src/endpoint.h"
#include "base/json.h"
#include "base/testing/results.h"
#include "base/thread.h"
#include "desktop/service/internal/ipc/endpoint.h"
#include "desktop/service/internal/ipc/server.h"
#include "os/testing/scratch.h"

namespace brindlex::bridge {
namespace {

class StandIn final : public ipc::Handler {
 public:
  // Echoes the parameters for anything but servers.list, so an error for another method cannot
  // come from this handler.
  Result<json::Value> Call(const Context& /*ctx*/, const std::string& method,
                           const json::Value& params) override {
    if (method == "servers.list") return json::Value(json::Array{"one", "two"});
    return params;
  }
  Result<proto::HelloResult> Hello(const Context& /*ctx*/,
                                   const proto::HelloParams& params) override {
    if (params.client != "app/0.1.8") return proto::Error{"internal", "who?"}.ToError();
    return proto::HelloResult{.protocol = ipc::kProtocol,
                              .version = "0.1.8",
                              .state = {.phase = proto::kPhaseDisconnected}};
  }
  std::set<std::string> Methods() override { return {"servers.list", "state.get"}; }
};

// The service's pipe, served until this is destroyed.
class Service {
 public:
  explicit Service(const std::string& name) : listener_(Must(ipc::Listen(name))) {
    // The thread uses server_ and listener_, so it starts in the constructor's body, once every
    // member exists.
    serving_ = Thread([this] { server_.Serve(*listener_).IgnoreError(); });
  }
  ~Service() {
    // Closing comes before the members go, because Serve runs on another thread and uses both
    // objects.
    server_.Close();
    listener_->Close();
  }
  ipc::Server& server() { return server_; }

 private:
  StandIn handler_;
  ipc::Server server_{handler_, Logger::Discard()};
  std::unique_ptr<os::Listener> listener_;
  // Declared last and so destroyed first, before the listener and server that its function refers
  // to.
  Thread serving_;
};

class Events final : public BridgeListener {
 public:
  void OnBridgeEvent(BridgeEvent event) override { queue.TrySend(std::move(event)); }

  // The kind of the next event within a generous limit: "up", "down", "state", "topic".
  std::string Next() {
    // Waits on the system clock for up to 20 s and then gives "nothing", so a missing event fails
    // a comparison rather than hanging the test.
    const CancelContext limit = WithTimeout({}, Clock::System(), 20s);
    const std::optional<BridgeEvent> event = queue.Receive(limit);
    if (!event) return "nothing";
    if (const auto* status = std::get_if<LinkStatus>(&*event)) {
      // A link that is not up is named by its debug text, which is why the restart test compares
      // with "Down".
      return std::holds_alternative<LinkUp>(*status) ? "up" : DebugText(*status);
    }
    return std::holds_alternative<StateEvent>(*event) ? "state" : "topic";
  }

  Channel<BridgeEvent> queue{1000};
};

TEST(RealServiceTest, SurvivesARestartOfTheService) {
  const os::Scratch scratch;
  const std::string name = scratch.PipeName();
  const LogSink quiet = [](Level, std::string_view, std::string_view) {};
  PipeClient client(Clock::System(), quiet);
  Events events;
  const std::unique_ptr<Endpoint> endpoint = PipeEndpoint(name, Clock::System());
  ConnectionTask task(Clock::System(), *endpoint, client, events, quiet, "app/0.1.8");

  auto service = std::make_unique<Service>(name);
  const CancelContext running;
  Thread runner([&] { task.Run(running); });
  ASSERT_EQ(events.Next(), "up");

  const Answer servers =
      client.Request(client.NextId(), "servers.list", json::Object{}, Clock::System().Now() + 10s);
  ASSERT_TRUE(servers);
  EXPECT_EQ(json::Write(*servers), R"(["one","two"])");
  // The answer to servers.list is also expected as an event, because TopicOfMethod maps that
  // method to the "servers" topic.
  EXPECT_EQ(events.Next(), "topic");

  // This method is not in the handler's Methods, so a refusal is expected although Call would echo
  // the parameters.
  const Answer refused =
      client.Request(client.NextId(), "account.delete", nullptr, Clock::System().Now() + 10s);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().code.empty());

  service.reset();
  EXPECT_EQ(events.Next(), "Down");
  service = std::make_unique<Service>(name);
  EXPECT_EQ(events.Next(), "up");
  service->server().Broadcast("state", json::Encode(proto::State{.phase = proto::kPhaseBlocked}));
  EXPECT_EQ(events.Next(), "state");

  // The task refers to locals of this test, so it must be cancelled and joined before they go.
  running.Cancel();
  runner.Join();
}

TEST(RealServiceTest, RefusesAPipeThatAnOrdinaryUserOwns) {
  ASSERT_EQ(geteuid(), 0u) << "needs to make a pipe as another user";
  const os::Scratch scratch;
  // The child gives up root below and still has to create the pipe in this folder.
  ASSERT_EQ(chmod(scratch.folder().c_str(), 0777), 0);
  const std::string name = scratch.PipeName();

  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    close(done[1]);  // so that the parent's close ends the read below
    // The group goes first, since a process that has left root may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const Result<std::unique_ptr<os::Listener>> listener = os::Listen(name, {});
    if (!listener || write(ready[1], "x", 1) != 1) _exit(2);
    // Holds the listener open until the parent closes its end of `done`, which makes read return
    // 0.
    while (read(done[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  // With this copy closed, a child that exits early makes the read below return 0 and fail the
  // test, where it would otherwise block.
  close(ready[1]);
  close(done[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  const Result<std::unique_ptr<os::Connection>> opened =
      PipeEndpoint(name, Clock::System())->Open({});
  EXPECT_TRUE(opened.Is(kErrNotOwnedBySystem)) << ErrorText(opened);

  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  // 1 means the child could not change its user or group, 2 that it could not listen or report.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RealServiceTest, TrustsOnlyTheSystemsAccount) {
  for (const std::string_view owner : {"0", "1000", "", "00"}) {
    // The comparison is of text, not of numbers, so "00" is refused just like "1000".
    EXPECT_EQ(CheckOwner(std::string(owner)).has_value(), owner == "0") << owner;
  }
}

}  // namespace
}  // namespace brindlex::bridge
