#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/service/internal/ipc/client.h"
#include "desktop/service/internal/proto/lines.h"
#include "os/pipe.h"

namespace brindlex::ipc {

// The version of the pipe's protocol.
inline constexpr int64_t kProtocol = 1;

// What answers the requests. It is called on many threads at once, with a context that ends when
// the client goes. A failure reaches the client as the proto::Error it carries, else as "internal".
class Handler {
 public:
  virtual ~Handler() = default;

  // `method` is one of Methods(). `params` is absent if the request had none.
  virtual Result<json::Value> Call(const Context& ctx, const std::string& method,
                                   const json::Value& params) = 0;
  virtual Result<proto::HelloResult> Hello(const Context& ctx,
                                           const proto::HelloParams& params) = 0;
  virtual std::set<std::string> Methods() = 0;
};

// Serves the pipe. Any local user can connect, so what one can hold is bounded: connections,
// running requests, queued lines and time before hello. Safe on any thread.
class Server {
 public:
  // `handler` and `clock` must outlive the server.
  Server(Handler& handler, Logger log, Clock& clock = Clock::System())
      : handler_(handler), log_(std::move(log)), clock_(clock) {}
  ~Server() { Close(); }

  // Accepts clients until the listener closes or fails.
  Result<> Serve(os::Listener& listener);

  // Sends an event to every client that has said hello. Never waits for one.
  void Broadcast(const std::string& event, json::Value data);

  // How many clients have said hello.
  int Apps() const;

  // Closes every connection and waits for the running calls, so a handler must not call it. The
  // listener stays open; its owner closes it next, which ends Serve.
  void Close();

 private:
  struct Seat {
    std::shared_ptr<Client> client;
    bool said_hello = false;
  };

  void Admit(std::unique_ptr<os::Connection> connection);
  bool MakeRoomLocked(const std::string& user);
  void Attend(const std::shared_ptr<Client>& client, uint64_t number);
  void ReadRequests(Client& client, Channel<std::monostate>& places, TaskGroup& tasks);
  Result<> Greet(Client& client, const proto::Request& request);

  Handler& handler_;
  const Logger log_;
  Clock& clock_;
  const CancelContext root_;

  mutable std::mutex mutex_;
  std::list<Seat> seats_;  // oldest first
  uint64_t admitted_ = 0;  // connections taken in so far, which number their threads' names
  bool closed_ = false;

  TaskGroup readers_;
};

}  // namespace brindlex::ipc
