/*
 * Turns SIGINT, SIGTERM and SIGHUP into a cancelled context. The handler does no more than write a
 * byte to a pipe; a waiting thread reads it and calls Cancel, which is not work for a signal
 * handler. A second pipe tells that thread to end. The handler finds its pipe through one global,
 * so a second watch would take the signals over from the first.
 */
#include "os/console_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "base/thread.h"
#include "os/linux/descriptor.h"

namespace brindlex::os {
namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe that the handler tells of a signal; the handler may run on any thread
// and do nothing but write.
std::atomic<int> signalled_fd{-1};

void OnSignal(int /*signal*/) {
  // The handler can interrupt code that is about to read errno, and the write may change it.
  const int saved = errno;
  const char byte = 1;
  if (const int fd = signalled_fd.load(); fd >= 0) {
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
  }
  errno = saved;
}

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe MakePipe() {
  std::array<int, 2> ends{-1, -1};
  // Without blocking, a full pipe cannot stall the handler, and the loop that drains it ends once
  // it is empty.
  if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) ends = {-1, -1};
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

class LinuxConsoleSignals final : public ConsoleSignals {
 public:
  explicit LinuxConsoleSignals(const CancelContext& ctx) {
    signalled_fd = signalled_.write.get();

    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous_[i]);

    // The thread keeps a reference to the context, which must outlive this object.
    waiter_ = Thread("signals", [this, &ctx] {
      std::array<pollfd, 2> ready{pollfd{.fd = signalled_.read.get(), .events = POLLIN},
                                  pollfd{.fd = stop_.read.get(), .events = POLLIN}};
      for (;;) {
        if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) return;
        if (ready[1].revents != 0) return;
        if (ready[0].revents != 0) {
          char bytes[16];
          // Several signals may have left several bytes; three bytes read here make one Cancel.
          while (read(signalled_.read.get(), bytes, sizeof bytes) > 0) {
          }
          ctx.Cancel();
        }
      }
    });
  }

  ~LinuxConsoleSignals() override {
    for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    signalled_fd = -1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(stop_.write.get(), &byte, 1);
    // The thread polls both pipes, so it must end before the members close them.
    waiter_.Join();
  }

 private:
  Pipe signalled_ = MakePipe();
  Pipe stop_ = MakePipe();
  std::array<struct sigaction, kSignals.size()> previous_{};
  Thread waiter_;
};

}  // namespace

std::unique_ptr<ConsoleSignals> ConsoleSignals::Watch(const CancelContext& ctx) {
  return std::make_unique<LinuxConsoleSignals>(ctx);
}

}  // namespace brindlex::os
