#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

// The one event loop of the engine: every instance's TCP/IP stack, connections to the node and
// timers run on its thread, which alone calls into lwIP.
namespace brindlex::proxy {

class Loop {
 public:
  // The process's loop, started on first use and joined when the process ends.
  static Loop& Get();

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  asio::io_context& io() { return io_; }
  bool OnLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Keeps lwIP's timers running while any stack lives. On the loop only.
  void AttachStack();
  void DetachStack();

 private:
  Loop();
  void Tick();

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer ticks_;
  int stacks_ = 0;
  std::jthread thread_;
};

}  // namespace brindlex::proxy
