#pragma once

#include <curl/curl.h>

#include <span>

#include "base/context.h"
#include "base/time.h"

namespace brindlex::http {

// Waits for sockets and for a context at once, the same way on both systems. It is a libcurl multi
// handle, so it also drives the transfers added to it and keeps their connections. One thread at a
// time.
class Poller {
 public:
  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Returns when `ctx` ends, a transfer or one of `sockets` needs attention, or `limit` has passed,
  // and sometimes for no reason.
  void Wait(const Context& ctx, Duration limit, std::span<curl_waitfd> sockets = {});

  CURLM* multi() const { return multi_; }

 private:
  CURLM* multi_;
};

}  // namespace brindlex::http
