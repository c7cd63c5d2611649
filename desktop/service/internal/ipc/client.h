#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "desktop/service/internal/proto/lines.h"
#include "os/pipe.h"

namespace brindlex::ipc {

// One admitted connection and the lines that wait to be written to it. Safe on any thread.
class Client {
 public:
  // Shared, so that a broadcast is held once.
  using Line = std::shared_ptr<const std::string>;

  // The client's context ends with `root`. `clock` must outlive it.
  Client(std::unique_ptr<os::Connection> connection, const Context& root, Clock& clock)
      : connection_(std::move(connection)), ctx_(root), clock_(clock) {}

  os::Connection& connection() { return *connection_; }
  const std::string& user() const { return user_; }

  // Ends when the connection closes.
  const Context& context() const { return ctx_; }

  // Neither waits: a client that has fallen too far behind is closed instead.
  void Send(Line line) { Enqueue({std::move(line)}); }
  void Answer(const json::Value& id, const Result<json::Value>& outcome);

  // Sends a last line, and waits until it has been written or its time is up.
  void Reject(const json::Value& id, const Error& refusal);

  // Writes the queued lines until the connection closes. One thread runs this.
  void WriteUntilClosed();

  void Close();

 private:
  static constexpr size_t kQueueSize = 256;

  struct OutLine {
    Line text;
    bool last = false;
  };

  void Respond(const json::Value& id, const Result<json::Value>& outcome, bool last);
  void Enqueue(OutLine line);

  const std::unique_ptr<os::Connection> connection_;
  const std::string user_ = connection_->User();
  const CancelContext ctx_;
  Clock& clock_;
  Channel<OutLine> queue_{kQueueSize};
};

}  // namespace brindlex::ipc
