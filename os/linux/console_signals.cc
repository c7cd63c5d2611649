#include "os/console_signals.h"

#include <signal.h>

#include <atomic>
#include <ctime>

#include "base/thread.h"

namespace brindlex::os {
namespace {

// The signals are blocked in every thread made after this one, and taken by a thread of their
// own, where ending a context is safe.
class LinuxConsoleSignals final : public ConsoleSignals {
 public:
  explicit LinuxConsoleSignals(const CancelContext& ctx) {
    sigemptyset(&set_);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    waiter_ = Thread([this, &ctx] {
      const timespec poll{.tv_sec = 0, .tv_nsec = 100'000'000};
      while (!stopping_) {
        if (sigtimedwait(&set_, nullptr, &poll) > 0) ctx.Cancel();
      }
    });
  }

  ~LinuxConsoleSignals() override {
    stopping_ = true;
    waiter_.Join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> stopping_ = false;
  Thread waiter_;
};

}  // namespace

std::unique_ptr<ConsoleSignals> ConsoleSignals::Watch(const CancelContext& ctx) {
  return std::make_unique<LinuxConsoleSignals>(ctx);
}

}  // namespace brindlex::os
