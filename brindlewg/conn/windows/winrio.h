#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "brindlewg/conn/windows/winsock.h"
#include "os/windows/win32.h"

// Winsock's Registered I/O, which MinGW's headers do not declare.
namespace brindlex::conn::winrio {

using Cq = struct CompletionQueueTag*;
using Rq = struct RequestQueueTag*;
using BufferId = struct BufferTag*;

inline constexpr DWORD kSocketFlags = WSA_FLAG_OVERLAPPED | 0x100;  // WSA_FLAG_REGISTERED_IO
inline constexpr uintptr_t kInvalidBufferId = 0xFFFFFFFF;
inline constexpr ULONG kCorruptCq = 0xFFFFFFFF;
inline constexpr int kIocpCompletion = 2;

// RIO_BUF: a stretch of a registered region.
struct Buffer {
  BufferId id;
  ULONG offset;
  ULONG length;
};

// RIORESULT.
struct Completion {
  LONG status;
  ULONG bytes_transferred;
  ULONGLONG socket_context;
  ULONGLONG request_context;
};

// RIO_NOTIFICATION_COMPLETION, in its form for a completion port.
struct Notification {
  int type;
  HANDLE port;
  void* key;
  OVERLAPPED* overlapped;
};

// RIO_EXTENSION_FUNCTION_TABLE. The procedures that nothing here calls have no type.
struct Functions {
  using Submit = BOOL(WINAPI*)(Rq rq, Buffer* data, ULONG data_count, Buffer* local, Buffer* remote,
                               Buffer* control, Buffer* flags_out, DWORD flags, void* context);

  DWORD size;
  void* receive;
  Submit receive_ex;
  void* send;
  Submit send_ex;
  void(WINAPI* close_completion_queue)(Cq cq);
  Cq(WINAPI* create_completion_queue)(DWORD size, Notification* notification);
  Rq(WINAPI* create_request_queue)(SOCKET socket, ULONG max_receives, ULONG receive_buffers,
                                   ULONG max_sends, ULONG send_buffers, Cq receives, Cq sends,
                                   void* context);
  ULONG(WINAPI* dequeue_completion)(Cq cq, Completion* results, ULONG count);
  void(WINAPI* deregister_buffer)(BufferId id);
  int(WINAPI* notify)(Cq cq);
  BufferId(WINAPI* register_buffer)(char* data, DWORD size);
  void* resize_completion_queue;
  void* resize_request_queue;
};

static_assert(sizeof(Buffer) == 16 && sizeof(Completion) == 24 && sizeof(Notification) == 32);
static_assert(sizeof(Functions) == 112 && offsetof(Functions, register_buffer) == 88);

// A completion queue and the port through which it wakes its reader. One thread at a time, except
// for Wake.
class CompletionQueue {
 public:
  // `rio` must outlive the queue.
  explicit CompletionQueue(const Functions& rio) : rio_(rio) {}
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;
  ~CompletionQueue();

  Result<> Open(DWORD size);

  // Returns how many completions it took, without waiting for any.
  size_t Dequeue(std::span<Completion> out);

  // Returns once there is a completion, or Wake has been called.
  Result<> Wait();
  void Wake();

  Cq get() const { return cq_; }

 private:
  const Functions& rio_;
  os::Handle port_;
  OVERLAPPED overlapped_{};
  Cq cq_ = nullptr;
};

// Gives the socket room for `depth` outstanding requests each way. The queue ends with the socket.
Result<Rq> CreateRequestQueue(const Functions& rio, const Winsock& socket, ULONG depth,
                              const CompletionQueue& receives, const CompletionQueue& sends);

// The system's table, asked of a socket.
Result<Functions> QueryFunctions(const Winsock& socket);

inline const Error kErrNotAvailable{"not available"};

// The table, if it can really make queues: a filter in Winsock may hand out one that cannot.
// Whichever step fails, the answer is kErrNotAvailable.
Result<Functions> Probe(const std::function<Result<Functions>(const Winsock&)>& query);

}  // namespace brindlex::conn::winrio
