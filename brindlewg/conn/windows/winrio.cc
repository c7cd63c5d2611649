#include "brindlewg/conn/windows/winrio.h"

namespace brindlex::conn::winrio {

CompletionQueue::~CompletionQueue() {
  if (cq_) rio_.close_completion_queue(cq_);
}

Result<> CompletionQueue::Open(DWORD size) {
  port_.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  if (!port_) return SocketError("CreateIoCompletionPort");

  Notification notification{
      .type = kIocpCompletion, .port = port_.get(), .key = nullptr, .overlapped = &overlapped_};
  cq_ = rio_.create_completion_queue(size, &notification);
  if (!cq_) return SocketError("RIOCreateCompletionQueue");
  return {};
}

size_t CompletionQueue::Dequeue(std::span<Completion> out) {
  const ULONG count = rio_.dequeue_completion(cq_, out.data(), static_cast<ULONG>(out.size()));
  if (count == kCorruptCq) Panic("cq is corrupt");
  return count;
}

Result<> CompletionQueue::Wait() {
  if (const int code = rio_.notify(cq_); code != 0) return SocketError("RIONotify", code);

  DWORD size = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  if (!GetQueuedCompletionStatus(port_.get(), &size, &key, &overlapped, INFINITE)) {
    return SocketError("GetQueuedCompletionStatus");
  }
  return {};
}

void CompletionQueue::Wake() { PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr); }

Result<Rq> CreateRequestQueue(const Functions& rio, const Winsock& socket, ULONG depth,
                              const CompletionQueue& receives, const CompletionQueue& sends) {
  const Rq rq = rio.create_request_queue(socket.get(), depth, 1, depth, 1, receives.get(),
                                         sends.get(), nullptr);
  if (!rq) return SocketError("RIOCreateRequestQueue");
  return rq;
}

Result<Functions> QueryFunctions(const Winsock& socket) {
  constexpr DWORD kGetMultipleExtensionFunctionPointer = 0xC8000024;
  GUID multiple_rio = {
      0x8509e081, 0x96dd, 0x4005, {0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f}};

  Functions rio{.size = sizeof(Functions)};
  DWORD returned = 0;
  if (WSAIoctl(socket.get(), kGetMultipleExtensionFunctionPointer, &multiple_rio,
               sizeof(multiple_rio), &rio, sizeof(rio), &returned, nullptr, nullptr) != 0) {
    return SocketError("WSAIoctl");
  }
  return rio;
}

Result<Functions> Probe(const std::function<Result<Functions>(const Winsock&)>& query) {
  const auto probe = [&]() -> Result<Functions> {
    ASSIGN_OR_RETURN(const auto socket, Winsock::Create(Family::kIPv4, kSocketFlags));
    ASSIGN_OR_RETURN(const Functions rio, query(*socket));

    CompletionQueue queue(rio);
    RETURN_IF_ERROR(queue.Open(2));
    RETURN_IF_ERROR(CreateRequestQueue(rio, *socket, 1, queue, queue));
    return rio;
  };
  Result<Functions> rio = probe();
  if (!rio) return kErrNotAvailable;
  return rio;
}

}  // namespace brindlex::conn::winrio
