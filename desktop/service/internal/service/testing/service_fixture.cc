/*
 * Runs a whole Service in a test and talks to it as a desktop client does. ServiceTest wires the
 * service to fakes and runs it on a thread of its own, App writes JSON lines to the pipe and sorts
 * what comes back into answers and events, and FakeAccountApi answers HTTP requests from a table
 * of routes. A test seeds the store first, then calls Start, Connect, and Ask or Event. Stop
 * cancels the run and joins its thread before it destroys the service.
 */
#include "desktop/service/internal/service/testing/service_fixture.h"

#include "base/text.h"

namespace brindlex::service {
namespace {

constexpr std::string_view kApi = "https://api.test/api/v2";

}  // namespace

http::Response FakeAccountApi::Ok(std::string_view data) {
  // Doubled braces are literal ones to fmt. `data` goes in unquoted, so it must be JSON already:
  // "null" gives {"success":true,"data":null}.
  return {200, fmt::format(R"({{"success":true,"data":{}}})", data)};
}

http::Response FakeAccountApi::Refused(int status, std::string_view code) {
  // The code is unquoted too: "1404" is sent as the number 1404, and a code that is a string must
  // bring its own quotes.
  return {status, fmt::format(R"({{"success":false,"code":{}}})", code)};
}

void FakeAccountApi::Set(const std::string& route, Route answer) {
  const std::lock_guard lock(mutex_);
  routes_[route] = std::move(answer);
}

void FakeAccountApi::Set(const std::string& route, std::string data) {
  Set(route,
      [data = std::move(data)](const Context&, const http::Request&) -> Result<http::Response> {
        return Ok(data);
      });
}

std::vector<std::string> FakeAccountApi::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

int FakeAccountApi::Count(const std::string& route) const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::ranges::count(calls_, route));
}

Result<http::Response> FakeAccountApi::Do(const Context& ctx, const http::Request& request) {
  std::string_view path = TrimPrefix(request.url, kApi);
  // The query is cut off, so a GET of "/devices?page=2" is looked up and counted as "GET
  // /devices".
  if (const auto cut = Cut(path, "?")) path = cut->first;
  const std::string route = request.method + " " + std::string(path);
  Route answer;
  {
    // The call is noted before it is answered, so Count includes requests that are still waiting
    // or get a 404. The route is copied out and run without the lock, so it may block, or call Set
    // or Count itself, without a deadlock.
    const std::lock_guard lock(mutex_);
    calls_.push_back(route);
    if (const auto found = routes_.find(route); found != routes_.end()) answer = found->second;
  }
  if (!answer) return Refused(404, "1404");
  return answer(ctx, request);
}

// The reader holds the connection's own pointer and not `this`, so it stays right when an App is
// moved.
App::App(std::unique_ptr<os::Connection> pipe)
    : pipe_(std::move(pipe)),
      reader_(std::make_unique<proto::LineReader>([pipe = pipe_.get()](MutableBytes out) {
        // Each read gets 60 seconds of real time, even under a simulated clock, so a silent
        // service fails the test and doesn't hang it.
        return pipe->Read(WithTimeout({}, Clock::System(), 60s), out);
      })) {}

void App::Say(std::string_view line) {
  pipe_->Write({}, AsBytes(std::string(line) + '\n')).IgnoreError();
}

std::string App::Hear() {
  const Result<std::string_view> line = reader_->ReadLine();
  // A failed read comes back as its error text, which Ask and Event hand on because it doesn't
  // look like an event.
  return line ? std::string(*line) : line.error().text();
}

std::string App::Ask(std::string_view method, std::string_view params) {
  const int id = next_id_++;
  Say(params.empty() ? fmt::format(R"({{"id":{},"method":"{}"}})", id, method)
                     : fmt::format(R"({{"id":{},"method":"{}","params":{}}})", id, method, params));
  // With id 3, the line {"id":3,"result":{}} comes back as "result":{}, since the head and the
  // closing brace are cut. The comma in the head keeps id 1 from matching the answer to id 12.
  const std::string head = fmt::format(R"({{"id":{},)", id);
  for (;;) {
    std::string line = Hear();
    if (line.starts_with(head)) return line.substr(head.size(), line.size() - head.size() - 1);
    // Neither this answer nor an event, such as a read error: returned whole, so that the test
    // sees it and the loop ends.
    if (!line.starts_with(R"({"event")")) return line;
    events_.push_back(std::move(line));
  }
}

// Looks only at events already read by Ask or Event. It takes none away and reads nothing from the
// pipe.
std::vector<std::string> App::events(std::string_view name) const {
  const std::string head = fmt::format(R"({{"event":"{}",)", name);
  std::vector<std::string> found;
  for (const std::string& line : events_) {
    if (line.starts_with(head)) found.push_back(line);
  }
  return found;
}

std::string App::Event(std::string_view name) {
  const std::string head = fmt::format(R"({{"event":"{}","data":)", name);
  const auto take = [&](const std::string& line) {
    return line.substr(head.size(), line.size() - head.size() - 1);
  };
  // Kept events go first, oldest first, so events of one name are taken in the order they came.
  // {"event":"state","data":{"a":1}} yields {"a":1}.
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->starts_with(head)) {
      std::string data = take(*it);
      events_.erase(it);
      return data;
    }
  }
  for (;;) {
    std::string line = Hear();
    if (line.starts_with(head)) return take(line);
    // An answer that turns up here is returned whole and is then gone for a later Ask.
    if (!line.starts_with(R"({"event")")) return line;
    events_.push_back(std::move(line));
  }
}

ServiceTest::ServiceTest(SimulatedClock::Mode mode)
    : clock_mode_(mode),
      clock_(mode),
      http_(std::make_shared<http::FakeTransport>(
          [this](const Context& ctx, const http::Request& request) {
            return api_.Do(ctx, request);
          })) {
  files_.Put(kFolder, {.info = {.folder = true}});
}

// The thread uses the members, so it has to end before they are destroyed.
ServiceTest::~ServiceTest() { Stop(); }

void ServiceTest::OpenStore() {
  // SignedInBefore and Make both come through here and share one store; later calls change
  // nothing.
  if (!store_) {
    store_ = Must(store::Store::OpenWith(
        kFolder, {.files = &files_, .protector = &protector_, .clock = &clock_}));
    Must(store_->UpdateSecrets([](store::Secrets& secrets) {
      // A device that is already registered keeps its secrets.
      if (!secrets.user_id.empty()) return;
      secrets.user_id = "device";
      secrets.access_token = secret::String("access");
      secrets.refresh_token = secret::String("refresh");
      secrets.expires_at = FromUnixSeconds(4'000'000'000);
    }));
  }
}

void ServiceTest::Make(bool ready) {
  OpenStore();
  service_ = std::make_unique<Service>(Options{
      .config = {.api_url = "https://api.test", .environment = "test", .bundle_id = "test"},
      .store = store_.get(),
      .platform = &platform_,
      .log = log_.logger(),
      .log_files = {os::JoinPath(kFolder, "service.log")},
      .http = http_,
      .pace = pace_,
      .make_controller =
          [this, ready](tunnel::Options options) {
            auto controller = std::make_unique<FakeController>(std::move(options));
            // The unique_ptr goes to the service, and controller_ is only a borrowed pointer to
            // the same object: don't use it after Stop.
            controller_ = controller.get();
            if (ready) controller->may_start().Set();
            return controller;
          },
      .clock = &clock_,
      .files = &files_,
  });
}

void ServiceTest::Start(bool ready) {
  // A test may call Make first to reach the service before it runs; `ready` then has no effect
  // here.
  if (!service_) Make(ready);
  if (clock_mode_ == SimulatedClock::kLockstep) {
    listener_ = std::make_unique<os::FakeListener>();
  } else {
    listener_ = Must(ipc::Listen(PipeName()));
  }
  run_ = Thread([this] { EXPECT_OK(service_->Run(running_, *listener_)); });
  // What the service does first, such as reading the account, is done before a client comes.
  if (clock_mode_ == SimulatedClock::kLockstep) clock_.Settle();
}

void ServiceTest::Stop() {
  // The order matters: the cancel lets Run return, the join waits for that, and only then may the
  // service go. running_ stays canceled, so a fixture is good for one run.
  running_.Cancel();
  run_.Join();
  service_.reset();
}

App ServiceTest::Connect(std::string* hello) {
  App app(Dial());
  app.Say(R"({"id":0,"method":"hello","params":{"protocol":1,"client":"test"}})");
  // Hear and not Ask, because the hello answer must be the very first line. Ask numbers its
  // requests from 1, so id 0 is free for this one.
  const std::string answer = app.Hear();
  EXPECT_TRUE(answer.starts_with(R"({"id":0,"result":)")) << answer;
  if (hello) *hello = answer;
  return app;
}

std::unique_ptr<os::Connection> ServiceTest::Dial() {
  if (clock_mode_ == SimulatedClock::kLockstep) {
    // The cast holds because Start makes a FakeListener in just this mode. Start must have run
    // before.
    return Must(static_cast<os::FakeListener&>(*listener_).Dial({}, "S-1-5-21-1"));
  }
  return Must(os::Dial({}, PipeName()));
}

void ServiceTest::SignedInBefore(const std::string& account_id) {
  OpenStore();
  Must(store_->UpdateSecrets([&](store::Secrets& secrets) {
    secrets.account_session = secret::String("session-0");
    secrets.account_id = account_id;
  }));
}

// With `listed` false, "devices" is null while the limit stays 5. The id also forms the email, and
// is not escaped, so it must be free of quotes.
std::string AccountJson(const std::string& id, bool premium, bool listed, bool verified) {
  return fmt::format(
      R"({{"id":"{}","email":"{}@example.com","emailVerified":{},"premium":{{"active":{},)"
      R"("source":"","expiresAt":null,"renews":false}},"deviceLimit":5,"devices":{}}})",
      id, id, verified, premium,
      listed
          ? R"([{"id":"pc","name":"PC","platform":"windows","linkedAt":"2026-01-01","current":true},)"
            R"({"id":"phone","name":"Phone","platform":"ios","linkedAt":"2026-01-02","current":false}])"
          : "null");
}

// An empty reason means that the device was linked; "limit" gives "linked":false,"reason":"limit".
// The account has AccountJson's defaults: no premium, verified, two devices.
std::string SignInJson(const std::string& account_id, const std::string& token,
                       const std::string& reason) {
  return fmt::format(
      R"({{"account":{},"sessionToken":"{}","device":{{"linked":{},"reason":"{}"}}}})",
      AccountJson(account_id), token, reason.empty(), reason);
}

}  // namespace brindlex::service
