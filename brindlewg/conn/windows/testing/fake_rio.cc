#include "brindlewg/conn/windows/testing/fake_rio.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace brindlex::conn::fake_rio {
namespace {

using Region = std::span<char>;

struct Request {
  Region data;
  Region address;
  winrio::Completion completion{};
};

// A completion queue, with the requests of the one socket and direction that it serves.
struct Queue {
  winrio::Notification notification;
  size_t capacity;
  size_t depth = 0;
  bool armed = false;
  std::deque<Request> pending;
  std::deque<Request> completed;
  std::set<const char*> slots_in_use;

  // For a queue of receives.
  SOCKET socket = INVALID_SOCKET;
  Queue* sends = nullptr;
  os::Handle readable{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<bool> closing = false;
  std::thread watcher;

  // Ends the watcher by `closing` rather than by a stop token, whose callbacks can hang a thread
  // under MinGW.
  ~Queue() {
    if (!watcher.joinable()) return;
    closing = true;
    SetEvent(readable.get());
    watcher.join();
  }
};

std::mutex mutex;
std::condition_variable sender_blocked;
std::list<Region> regions;
std::list<Queue> queues;
int creations_until_failure = -1;
int sends_to_fail = 0;
bool sends_held = false;

// A handle is the address of its object, which must still exist.
template <typename Object>
auto Find(std::list<Object>& objects, const void* handle) {
  const auto found = std::ranges::find(objects, handle, [](const Object& it) { return &it; });
  CHECK(found != objects.end());
  return found;
}

bool CreationFails() {
  WSASetLastError(WSAENOBUFS);
  return creations_until_failure >= 0 && creations_until_failure-- == 0;
}

Region Resolve(const winrio::Buffer& buffer) {
  const Region region = *Find(regions, buffer.id);
  CHECK(size_t{buffer.offset} + buffer.length <= region.size());
  return region.subspan(buffer.offset, buffer.length);
}

bool TryReceive(SOCKET socket, Request& request) {
  int address_size = static_cast<int>(request.address.size());
  const int size = recvfrom(socket, request.data.data(), static_cast<int>(request.data.size()), 0,
                            reinterpret_cast<sockaddr*>(request.address.data()), &address_size);
  request.completion.status = size < 0 ? WSAGetLastError() : 0;
  request.completion.bytes_transferred = static_cast<ULONG>(std::max(size, 0));
  return size >= 0 || IsAboutOneDatagram(request.completion.status);
}

// Completes what can be completed, and gives the notification that is then due.
void Advance(Queue& queue) {
  while (!queue.pending.empty() &&
         (queue.sends ? TryReceive(queue.socket, queue.pending.front()) : !sends_held)) {
    queue.completed.push_back(queue.pending.front());
    queue.pending.pop_front();
  }
  if (!queue.completed.empty() && std::exchange(queue.armed, false)) {
    PostQueuedCompletionStatus(queue.notification.port, 0, 0, queue.notification.overlapped);
  }
}

void Watch(Queue& queue) {
  while (WaitForSingleObject(queue.readable.get(), INFINITE) == 0 && !queue.closing) {
    const std::lock_guard lock(mutex);
    Advance(queue);
  }
}

const Request& Accept(Queue& queue, const winrio::Buffer& data, const winrio::Buffer& remote,
                      void* context) {
  Request request{Resolve(data), Resolve(remote)};
  request.completion.request_context = std::bit_cast<ULONGLONG>(context);
  CHECK(request.address.size() >= sizeof(SOCKADDR_INET));
  CHECK(queue.slots_in_use.insert(request.data.data()).second);
  CHECK(queue.slots_in_use.size() <= queue.depth);
  return queue.pending.emplace_back(request);
}

BOOL WINAPI ReceiveEx(winrio::Rq rq, winrio::Buffer* data, ULONG count, winrio::Buffer* local,
                      winrio::Buffer* remote, winrio::Buffer* control, winrio::Buffer* flags_out,
                      DWORD flags, void* context) {
  const std::lock_guard lock(mutex);
  CHECK(count == 1 && remote && !local && !control && !flags_out && flags == 0);
  Accept(*Find(queues, rq), *data, *remote, context);
  return TRUE;
}

BOOL WINAPI SendEx(winrio::Rq rq, winrio::Buffer* data, ULONG count, winrio::Buffer* local,
                   winrio::Buffer* remote, winrio::Buffer* control, winrio::Buffer* flags_out,
                   DWORD flags, void* context) {
  const std::lock_guard lock(mutex);
  CHECK(count == 1 && remote && !local && !control && !flags_out && flags == 0);
  if (sends_to_fail > 0) {
    --sends_to_fail;
    WSASetLastError(WSAENETUNREACH);
    return FALSE;
  }

  const Queue& receives = *Find(queues, rq);
  const Request& request = Accept(*receives.sends, *data, *remote, context);
  sendto(receives.socket, request.data.data(), static_cast<int>(request.data.size()), 0,
         reinterpret_cast<const sockaddr*>(request.address.data()), sizeof(SOCKADDR_INET));
  return TRUE;
}

winrio::Cq WINAPI CreateCompletionQueue(DWORD size, winrio::Notification* notification) {
  const std::lock_guard lock(mutex);
  CHECK(notification->type == winrio::kIocpCompletion && notification->overlapped);
  if (CreationFails()) return nullptr;
  return reinterpret_cast<winrio::Cq>(&queues.emplace_back(*notification, size));
}

void WINAPI CloseCompletionQueue(winrio::Cq cq) {
  std::list<Queue> closed;  // outlives the lock, which its watcher may be waiting for
  const std::lock_guard lock(mutex);
  closed.splice(closed.end(), queues, Find(queues, cq));
  closed.front().pending.clear();
}

// The request queue's handle is that of its queue of receives.
winrio::Rq WINAPI CreateRequestQueue(SOCKET socket, ULONG max_receives, ULONG receive_buffers,
                                     ULONG max_sends, ULONG send_buffers, winrio::Cq receive_cq,
                                     winrio::Cq send_cq, void* /*context*/) {
  const std::lock_guard lock(mutex);
  if (CreationFails()) return nullptr;

  Queue& receives = *Find(queues, receive_cq);
  Queue& sends = *Find(queues, send_cq);
  receives.depth += max_receives;
  sends.depth += max_sends;
  CHECK(receives.depth <= receives.capacity && sends.depth <= sends.capacity);
  CHECK(receive_buffers == 1 && send_buffers == 1);

  receives.socket = socket;
  receives.sends = &sends;
  CHECK(WSAEventSelect(socket, receives.readable.get(), FD_READ) == 0);
  receives.watcher = std::thread(Watch, std::ref(receives));
  return reinterpret_cast<winrio::Rq>(&receives);
}

ULONG WINAPI DequeueCompletion(winrio::Cq cq, winrio::Completion* results, ULONG count) {
  const std::lock_guard lock(mutex);
  Queue& queue = *Find(queues, cq);
  Advance(queue);

  ULONG taken = 0;
  for (; taken < count && !queue.completed.empty(); queue.completed.pop_front()) {
    results[taken++] = queue.completed.front().completion;
    queue.slots_in_use.erase(queue.completed.front().data.data());
  }
  return taken;
}

int WINAPI Notify(winrio::Cq cq) {
  const std::lock_guard lock(mutex);
  Queue& queue = *Find(queues, cq);
  CHECK(!std::exchange(queue.armed, true));
  Advance(queue);
  sender_blocked.notify_all();
  return 0;
}

winrio::BufferId WINAPI RegisterBuffer(char* data, DWORD size) {
  const std::lock_guard lock(mutex);
  if (CreationFails()) return std::bit_cast<winrio::BufferId>(winrio::kInvalidBufferId);
  return reinterpret_cast<winrio::BufferId>(&regions.emplace_back(data, size));
}

void WINAPI DeregisterBuffer(winrio::BufferId id) {
  const std::lock_guard lock(mutex);
  const auto region = Find(regions, id);

  // A queue that still has requests in the region would be writing into freed memory.
  for (const Queue& queue : queues) {
    const auto slot = queue.slots_in_use.lower_bound(region->data());
    CHECK(slot == queue.slots_in_use.end() || *slot >= region->data() + region->size());
  }
  regions.erase(region);
}

}  // namespace

const winrio::Functions& Table() {
  static constexpr winrio::Functions kTable = {.size = sizeof(winrio::Functions),
                                               .receive_ex = ReceiveEx,
                                               .send_ex = SendEx,
                                               .close_completion_queue = CloseCompletionQueue,
                                               .create_completion_queue = CreateCompletionQueue,
                                               .create_request_queue = CreateRequestQueue,
                                               .dequeue_completion = DequeueCompletion,
                                               .deregister_buffer = DeregisterBuffer,
                                               .notify = Notify,
                                               .register_buffer = RegisterBuffer};
  return kTable;
}

size_t LiveObjects() {
  const std::lock_guard lock(mutex);
  return regions.size() + queues.size();
}

void FailCreationAfter(int successes) {
  const std::lock_guard lock(mutex);
  creations_until_failure = successes;
}

void FailSends(int count) {
  const std::lock_guard lock(mutex);
  sends_to_fail = count;
}

void HoldSendCompletions(bool held) {
  const std::lock_guard lock(mutex);
  sends_held = held;
  for (Queue& queue : queues) Advance(queue);
}

void WaitForBlockedSender() {
  std::unique_lock lock(mutex);
  sender_blocked.wait(lock, [] {
    return std::ranges::any_of(queues, [](const Queue& it) { return it.armed && !it.sends; });
  });
}

}  // namespace brindlex::conn::fake_rio
