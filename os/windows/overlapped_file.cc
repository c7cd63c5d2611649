#include "os/windows/overlapped_file.h"

#include <thread>

#include "base/select.h"
#include "base/thread_name.h"

namespace brindlex::os {
namespace {

struct Operation : OVERLAPPED {
  Operation() : OVERLAPPED{} {}

  DWORD transferred = 0;
  DWORD error = ERROR_SUCCESS;
  Event completed;
};

// The port, and the thread that hands each packet to the operation it belongs to.
class CompletionPort {
 public:
  static HANDLE Get() {
    static CompletionPort instance;
    return instance.port_.get();
  }

 private:
  CompletionPort() : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) {
    if (!port_) Panic(LastError().text());
    drainer_ = std::jthread([this] {
      NameThisThread("io.completion");
      Drain();
    });
  }

  // A packet without an operation ends the thread.
  ~CompletionPort() { PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr); }

  void Drain() {
    while (true) {
      DWORD transferred = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL succeeded =
          GetQueuedCompletionStatus(port_.get(), &transferred, &key, &overlapped, INFINITE);
      if (!overlapped) {
        if (!succeeded) Panic(LastError().text());
        return;
      }

      auto* operation = static_cast<Operation*>(overlapped);
      operation->error = succeeded ? ERROR_SUCCESS : GetLastError();
      operation->transferred = transferred;
      operation->completed.Set();
    }
  }

  Handle port_;
  std::jthread drainer_;
};

}  // namespace

Result<std::unique_ptr<OverlappedFile>> OverlappedFile::Adopt(Handle handle) {
  constexpr UCHAR kModes = FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE;
  if (!CreateIoCompletionPort(handle.get(), CompletionPort::Get(), 0, 0) ||
      !SetFileCompletionNotificationModes(handle.get(), kModes)) {
    return LastError();
  }
  return std::make_unique<OverlappedFile>(std::move(handle));
}

Result<size_t> OverlappedFile::Perform(const Context& ctx, const Start& start) {
  return gate_.Run([&]() -> Result<size_t> {
    RETURN_IF_ERROR(ctx.Check());

    Operation operation;
    DWORD immediate = 0;
    if (start(handle_.get(), &immediate, &operation)) return immediate;
    if (GetLastError() != ERROR_IO_PENDING) return LastError();

    // The system owns the operation and its buffer until the packet arrives, cancelled or not.
    if (!Select(operation.completed, ctx, gate_.closing()).Is(operation.completed)) {
      CancelIoEx(handle_.get(), &operation);
      operation.completed.Wait();
    }

    if (operation.error == ERROR_SUCCESS) return operation.transferred;
    if (operation.error == ERROR_OPERATION_ABORTED) {
      if (gate_.closing().Done()) return kErrClosed;
      RETURN_IF_ERROR(ctx.Check());
    }
    return SystemError(operation.error);
  });
}

void OverlappedFile::Close() {
  gate_.Close([this] { handle_.reset(); });
}

}  // namespace brindlex::os
