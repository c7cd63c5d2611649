/*
 * Accepts connections, seats them, and gives each admitted one a reader task and a writer task. A
 * request passes from the reader to a task of its own, which calls the handler and queues the
 * answer for the writer. The mutex guards the seats, the admission count and the closed flag. A
 * connection counts as an app only after the answer to its hello is queued, and broadcasts go to
 * those alone.
 */
#include "desktop/service/internal/ipc/server.h"

#include <algorithm>

namespace brindlex::ipc {
namespace {

constexpr size_t kMaxClients = 32;
// Users already present stop growing at 32 - 2 = 30 connections in all, which leaves the last two
// to users who have none.
constexpr size_t kPlacesForNewUsers = 2;
constexpr size_t kMaxClientsPerUser = 8;
constexpr size_t kMaxInFlight = 8;
constexpr Duration kHelloTimeout = 10s;

Error Refusal(proto::ErrorCode code, std::string message) {
  return proto::Error{std::move(code), std::move(message)}.ToError();
}

}  // namespace

Result<> Server::Serve(os::Listener& listener) {
  while (true) {
    Result<std::unique_ptr<os::Connection>> connection = listener.Accept();
    if (!connection) {
      const std::lock_guard lock(mutex_);
      // Once Close has run, a failed Accept counts as a normal end.
      if (closed_ || connection.Is(os::kErrClosed)) return {};
      return connection.error();
    }
    Admit(*std::move(connection));
  }
}

void Server::Broadcast(const std::string& event, json::Value data) {
  Result<std::string> text = proto::Encode(proto::Event{event, std::move(data)});
  if (!text) return log_.Error("ipc: event not encodable", "event", event, "err", text.error());

  const auto line = std::make_shared<const std::string>(*std::move(text));
  const std::lock_guard lock(mutex_);
  for (const Seat& seat : seats_) {
    if (seat.said_hello) seat.client->Send(line);
  }
}

int Server::Apps() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::ranges::count(seats_, true, &Seat::said_hello));
}

void Server::Close() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the lock that Admit takes, so no reader can start after this block.
    closed_ = true;
    for (const Seat& seat : seats_) seat.client->Close();
  }
  root_.Cancel();
  // Outside the lock, because a reader needs it to remove its seat; waiting under it would
  // deadlock.
  readers_.Wait();
}

void Server::Admit(std::unique_ptr<os::Connection> connection) {
  auto client = std::make_shared<Client>(std::move(connection), root_, clock_);
  const std::lock_guard lock(mutex_);
  if (closed_ || !MakeRoomLocked(client->user())) return;

  seats_.push_back({client});
  const uint64_t number = ++admitted_;
  readers_.Go(fmt::format("ipc.client.{}", number),
              [this, client, number] { Attend(client, number); });
}

// A user who is already present is never refused, and can only ever push out their own.
bool Server::MakeRoomLocked(const std::string& user) {
  const auto is_theirs = [&user](const Seat& seat) { return seat.client->user() == user; };
  const size_t held = std::ranges::count_if(seats_, is_theirs);
  if (held == 0) return seats_.size() < kMaxClients;
  if (held < kMaxClientsPerUser && seats_.size() < kMaxClients - kPlacesForNewUsers) return true;

  log_.Warn("ipc: no place left for this user, their oldest connection goes");
  // Reached at 8 connections of their own or 30 in all. The seat goes at once, while the reader's
  // shared pointer keeps the client alive until it ends.
  const auto oldest = std::ranges::find_if(seats_, is_theirs);
  oldest->client->Close();
  seats_.erase(oldest);
  return true;
}

void Server::Attend(const std::shared_ptr<Client>& client, uint64_t number) {
  Channel<std::monostate> places(kMaxInFlight);
  TaskGroup tasks;
  tasks.Go(fmt::format("ipc.write.{}", number), [&client] { client->WriteUntilClosed(); });

  ReadRequests(*client, places, tasks);
  // Ends the writer and the context of running calls, without which the wait below might not
  // return.
  client->Close();
  tasks.Wait();

  const std::lock_guard lock(mutex_);
  // Finds nothing if MakeRoomLocked has already taken the seat.
  seats_.remove_if([&client](const Seat& seat) { return seat.client == client; });
}

void Server::ReadRequests(Client& client, Channel<std::monostate>& places, TaskGroup& tasks) {
  const Context& ctx = client.context();
  const std::set<std::string> methods = handler_.Methods();
  // One deadline for the whole time before hello, so sending a byte now and then does not extend
  // it.
  const CancelContext hello_deadline = WithTimeout(ctx, clock_, kHelloTimeout);
  bool greeted = false;
  proto::LineReader reader([&](MutableBytes out) {
    return client.connection().Read(greeted ? ctx : hello_deadline, out);
  });

  while (!ctx.Done()) {
    const Result<std::string_view> line = reader.ReadLine();
    if (line.Is(proto::kErrLineTooLong)) {
      return client.Reject({}, Refusal("internal", line.error().text()));
    }
    if (!line) return;

    std::optional<proto::Request> request = proto::ParseRequest(*line);
    if (!request) return client.Reject({}, Refusal("internal", "not a request"));

    if (request->method == "hello") {
      const Result<> welcomed = Greet(client, *request);
      if (!welcomed) return client.Reject(request->id, welcomed.error());
      greeted = true;
    } else if (!greeted) {
      return client.Reject(request->id,
                           Refusal("permission_denied", "hello must be the first method"));
    } else if (!methods.contains(request->method)) {
      client.Answer(request->id, Refusal("unsupported", "unknown method " + request->method));
    } else if (places.Send(ctx, {})) {
      // Send waits while 8 calls are running, and no more requests are read meanwhile. Both
      // references stay valid, because Attend waits for the tasks before they go.
      tasks.Go("ipc.request", [this, &client, &places, call = *std::move(request)] {
        client.Answer(call.id, handler_.Call(client.context(), call.method, call.params));
        places.Receive();
      });
    }
  }
}

Result<> Server::Greet(Client& client, const proto::Request& request) {
  const auto params = json::Decode<proto::HelloParams>(request.params);
  if (!params) return Refusal("internal", "hello: bad params");
  if (params->protocol != kProtocol) {
    return Refusal("unsupported", fmt::format("this service speaks protocol {}", kProtocol));
  }
  ASSIGN_OR_RETURN(const proto::HelloResult result, handler_.Hello(client.context(), *params));

  // Under the lock that broadcasts take, so that no event overtakes the answer.
  const std::lock_guard lock(mutex_);
  // Queued before the seat is marked: a broadcast waiting for the lock finds said_hello set and
  // the answer ahead of it.
  client.Answer(request.id, json::Encode(result));
  for (Seat& seat : seats_) {
    if (seat.client.get() == &client) seat.said_hello = true;
  }
  return {};
}

}  // namespace brindlex::ipc
