#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "os/errors.h"

namespace brindlex::os {

// One end of a local byte stream, closed when destroyed. One thread may read while another writes,
// and any may close. A read or write fails with its context's error once that has ended, and with
// kErrClosed during and after Close.
class Connection {
 public:
  virtual ~Connection() = default;

  // Waits for at least one byte. Fails with kErrEndOfStream once the other end has gone and all it
  // wrote has been read.
  virtual Result<size_t> Read(const Context& ctx, MutableBytes out) = 0;

  // Writes everything or fails, possibly having written a part.
  virtual Result<> Write(const Context& ctx, Bytes bytes) = 0;

  // Ends pending reads and writes and waits for them. Harmless when repeated.
  virtual void Close() = 0;

  // For an accepted connection, the account of the client's process; for a dialed one, the owner
  // of the pipe (on Windows the pipe object's owner, on Linux the account that listens). Empty if
  // that is unknown.
  virtual std::string User() const = 0;
};

// Holds a pipe's name until it is closed or destroyed. One thread accepts, and any may close.
class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for a client. Fails with kErrClosed during and after Close.
  virtual Result<std::unique_ptr<Connection>> Accept() = 0;

  // Leaves accepted connections open. Harmless when repeated.
  virtual void Close() = 0;
};

struct ListenConfig {
  // Who may connect, in Windows' descriptor language. On Linux every local user may.
  std::string security_descriptor;
  int32_t input_buffer_size = 0;
  int32_t output_buffer_size = 0;
};

// Fails with kErrExist, kErrPermission or kErrBusy when the name is taken.
Result<std::unique_ptr<Listener>> Listen(const std::string& name, const ListenConfig& config);

// Waits while the listener is busy. Fails with kErrNotExist when nobody listens.
Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const std::string& name);

// Tries once, without waiting: fails with kErrBusy while every instance of the pipe is taken, so
// that the caller chooses how long to wait, and with kErrNotExist when nobody listens.
Result<std::unique_ptr<Connection>> DialOnce(const std::string& name);

// The full name of a pipe that only the system or an administrator can create.
std::string ProtectedPipeName(std::string_view name);

}  // namespace brindlex::os
