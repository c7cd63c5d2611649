#include "proxy/instance/loop.h"

#include <chrono>

#include "base/thread_name.h"
#include "proxy/stack/stack.h"

namespace brindlex::proxy {

Loop& Loop::Get() {
  static Loop loop;
  return loop;
}

Loop::Loop()
    : work_(asio::make_work_guard(io_)), ticks_(io_), thread_([this] {
        NameThisThread("proxy.loop");
        io_.run();
      }) {}

Loop::~Loop() {
  work_.reset();
  io_.stop();
}

void Loop::AttachStack() {
  if (stacks_++ == 0) Tick();
}

void Loop::DetachStack() {
  if (--stacks_ == 0) ticks_.cancel();
}

void Loop::Tick() {
  ticks_.expires_after(std::chrono::milliseconds(stack::Stack::kTickMillis));
  ticks_.async_wait([this](const asio::error_code& error) {
    if (error || stacks_ == 0) return;
    stack::Stack::Tick();
    Tick();
  });
}

}  // namespace brindlex::proxy
