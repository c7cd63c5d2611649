/*
 * Waits on a libcurl multi handle, which the context's end wakes.
 */
#include "base/http/poller.h"

#include "base/http/libraries.h"

namespace brindlex::http {

Poller::Poller() {
  StartLibraries();
  multi_ = curl_multi_init();
  CHECK(multi_ != nullptr);
}

Poller::~Poller() { curl_multi_cleanup(multi_); }

void Poller::Wait(const Context& ctx, Duration limit, std::span<curl_waitfd> sockets) {
  // Registered before the poll starts; a wakeup sent in between makes the poll return at once.
  const Context::Registration wake = ctx.OnDone([this] { curl_multi_wakeup(multi_); });
  curl_multi_poll(multi_, sockets.data(), static_cast<unsigned>(sockets.size()),
                  static_cast<int>(Millis(limit)), nullptr);
}

}  // namespace brindlex::http
