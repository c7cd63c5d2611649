#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "os/operation_gate.h"
#include "os/windows/win32.h"

namespace brindlex::os {

// A handle whose operations complete on the process's one completion port. Safe on any thread.
class OverlappedFile {
 public:
  // Issues one overlapped call and returns that call's own result.
  using Start = std::function<BOOL(HANDLE handle, DWORD* transferred, OVERLAPPED* overlapped)>;

  // Takes a handle that was opened for overlapped use.
  static Result<std::unique_ptr<OverlappedFile>> Adopt(Handle handle);

  explicit OverlappedFile(Handle associated) : handle_(std::move(associated)) {}

  // Runs an operation to its end and returns the bytes transferred. When the context ends or the
  // file closes, the operation is cancelled; if it completed all the same, its result stands.
  Result<size_t> Perform(const Context& ctx, const Start& start);

  void Close();

  // Only for a caller that cannot race with Close.
  HANDLE handle() const { return handle_.get(); }

 private:
  Handle handle_;
  OperationGate gate_;
};

}  // namespace brindlex::os
